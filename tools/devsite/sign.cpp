// Test signing key for the stand-in site: makes a key pair and minisign signatures.
//   devsite-sign keygen <secret key file> <public key file>
//     writes the secret key (key id and Ed25519 secret key, raw) and the public key as
//     Base64 of a minisign public-key file (the form the program's build setting takes)
//   devsite-sign sign [--legacy] <secret key file> <file> <signature file>
//     writes Base64 of a minisign signature file of <file> (prehashed unless --legacy)
#include <sodium.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    // The encoded length includes a terminating NUL that pop_back removes: 3 bytes give 4
    // characters plus the NUL.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}
std::string base64(const std::string& text) {
    return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool read_file(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const char* path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

int keygen(const char* secret_path, const char* public_path) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
    crypto_sign_keypair(pk, sk);
    // The 8 random bytes are the key id, stored in front of the secret key and named in every
    // signature line.
    randombytes_buf(id, sizeof id);
    std::string secret(reinterpret_cast<char*>(id), sizeof id);
    secret.append(reinterpret_cast<char*>(sk), sizeof sk);
    std::string key_line = "Ed";
    key_line.append(reinterpret_cast<char*>(id), sizeof id);
    key_line.append(reinterpret_cast<char*>(pk), sizeof pk);
    char hex[17];
    // The id is printed with its bytes reversed, id[7] first, as 16 uppercase hex digits.
    // snprintf's final NUL lands in the seventeenth byte.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", id[7 - i]);
    const std::string file =
        std::string("untrusted comment: minisign public key: ") + hex + "\n" + base64(key_line) + "\n";
    // The whole public-key file text is encoded in Base64 once more, giving one line to pass on.
    // Either write failing makes the exit status 1.
    if (!write_file(secret_path, secret) || !write_file(public_path, base64(file))) return 1;
    return 0;
}

int sign(bool legacy, const char* secret_path, const char* file_path, const char* out_path) {
    std::string secret, message;
    // The secret file must be exactly the 8-byte id plus the Ed25519 secret key, as keygen writes
    // it.
    if (!read_file(secret_path, secret) || secret.size() != 8 + crypto_sign_SECRETKEYBYTES) return 1;
    if (!read_file(file_path, message)) return 1;
    const auto* sk = reinterpret_cast<const unsigned char*>(secret.data() + 8);
    unsigned char sig[crypto_sign_BYTES];
    if (legacy) {
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    } else {
        // Without --legacy, the file is hashed with BLAKE2b to 64 bytes and the hash is signed,
        // marked "ED"; legacy signs the raw file, marked "Ed".
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    }
    std::string sig_line = legacy ? "Ed" : "ED";
    sig_line.append(secret.data(), 8);
    sig_line.append(reinterpret_cast<char*>(sig), sizeof sig);
    // The trusted comment carries the current Unix time and is signed along with the signature
    // below.
    const std::string trusted = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:package";
    // The global signature covers the file signature's bytes followed by the trusted comment,
    // tying the comment to that signature.
    std::string global_message(reinterpret_cast<char*>(sig), sizeof sig);
    global_message += trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    const std::string file = "untrusted comment: signature from the devsite test key\n" + base64(sig_line) +
                             "\ntrusted comment: " + trusted + "\n" + base64(global, sizeof global) + "\n";
    return write_file(out_path, base64(file)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // libsodium must initialize before the key and random-byte calls.
    if (sodium_init() < 0) return 1;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // args leaves out argv[0], so argument n of args is argv[n + 1].
    if (args.size() == 3 && args[0] == "keygen") return keygen(argv[2], argv[3]);
    if (args.size() == 4 && args[0] == "sign") return sign(false, argv[2], argv[3], argv[4]);
    if (args.size() == 5 && args[0] == "sign" && args[1] == "--legacy") return sign(true, argv[3], argv[4], argv[5]);
    std::fprintf(stderr, "usage: devsite-sign keygen <secret> <public> | sign [--legacy] <secret> <file> <out>\n");
    return 2;
}
