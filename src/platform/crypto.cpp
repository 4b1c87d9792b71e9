#include "platform/crypto.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace reelvane::platform {

namespace {

constexpr std::size_t kHashChunk = 8192;
constexpr std::size_t kKeyIdBytes = 8;

std::expected<void, std::string> sodium_ready() {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
    return {};
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.resize(size * 2);
    return out;
}

// Calls `piece` for every chunk of the file, in order.
template <typename F>
std::expected<void, std::string> read_chunks(const std::filesystem::path& file, F&& piece) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::array<unsigned char, kHashChunk> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) return {};
        piece(buffer.data(), static_cast<std::size_t>(n));
    }
}

// The BLAKE2b digest, `N` bytes long, of a file's bytes.
template <std::size_t N>
std::expected<std::array<unsigned char, N>, std::string> generichash_file(const std::filesystem::path& file) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, N);
    auto read = read_chunks(
        file, [&](const unsigned char* data, std::size_t size) { crypto_generichash_update(&state, data, size); });
    if (!read) return std::unexpected(read.error());
    std::array<unsigned char, N> digest;
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

// The lines of a decoded minisign file, line ends removed.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> key_id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view public_key_base64) {
    auto file = base64_decode(public_key_base64);
    if (!file) return std::unexpected(fmt::format("public key is not Base64: {}", file.error()));
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return std::unexpected(std::string("public key is not a minisign public-key file"));
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
        return std::unexpected(std::string("public key line is not an Ed25519 minisign key"));
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
    return key;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("invalid Base64 text"));
    out.resize(length);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file) {
    if (auto ready = sodium_ready(); !ready) return std::unexpected(ready.error());
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    auto read = read_chunks(
        file, [&](const unsigned char* data, std::size_t size) { crypto_hash_sha256_update(&state, data, size); });
    if (!read) return std::unexpected(read.error());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256_final(&state, digest.data());
    return hex(digest.data(), digest.size());
}

std::string sha256_hex(std::string_view bytes) {
    (void)sodium_ready();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex(digest.data(), digest.size());
}

std::expected<std::string, std::string> blake2b_file_hex(const std::filesystem::path& file) {
    if (auto ready = sodium_ready(); !ready) return std::unexpected(ready.error());
    auto digest = generichash_file<crypto_generichash_BYTES>(file);
    if (!digest) return std::unexpected(digest.error());
    return hex(digest->data(), digest->size());
}

std::expected<void, std::string> minisign_verify_file(const std::filesystem::path& file,
                                                      std::string_view public_key_base64,
                                                      std::string_view signature_base64) {
    if (auto ready = sodium_ready(); !ready) return std::unexpected(ready.error());
    auto key = parse_public_key(public_key_base64);
    if (!key) return std::unexpected(key.error());

    auto signature_file = base64_decode(signature_base64);
    if (!signature_file) return std::unexpected(std::string("signature is not Base64"));
    auto lines = lines_of(*signature_file);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("signature is not a minisign signature file"));
    auto signature = base64_decode(lines[1]);
    if (!signature || signature->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
        return std::unexpected(std::string("signature line is malformed"));
    const std::string algorithm = signature->substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed")
        return std::unexpected(fmt::format("unsupported signature algorithm \"{}\"", algorithm));
    if (std::memcmp(signature->data() + 2, key->key_id.data(), kKeyIdBytes) != 0)
        return std::unexpected(std::string("the signature was made with another key"));
    const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 2 + kKeyIdBytes);

    bool valid = false;
    if (algorithm == "ED") {
        auto prehash = generichash_file<crypto_generichash_BYTES_MAX>(file);
        if (!prehash) return std::unexpected(prehash.error());
        valid = crypto_sign_verify_detached(sig, prehash->data(), prehash->size(), key->key.data()) == 0;
    } else {
        std::vector<unsigned char> message;
        auto read = read_chunks(file, [&](const unsigned char* data, std::size_t size) {
            message.insert(message.end(), data, data + size);
        });
        if (!read) return std::unexpected(read.error());
        valid = crypto_sign_verify_detached(sig, message.data(), message.size(), key->key.data()) == 0;
    }
    if (!valid) return std::unexpected(std::string("signature verification failed"));

    // The trusted comment is bound to the signature by a second signature over both.
    const std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("global signature is malformed"));
    std::string signed_text(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
    signed_text += trusted;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    key->key.data()) != 0)
        return std::unexpected(std::string("trusted comment signature verification failed"));
    return {};
}

}  // namespace reelvane::platform
