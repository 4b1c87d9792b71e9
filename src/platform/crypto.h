#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace reelvane::platform {

// SHA-256 of a file as 64 lowercase hexadecimal characters. Streams the file in 8 KiB
// reads (an interrupted read is repeated); an open or read error gives the system's
// error text.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file);

std::string sha256_hex(std::string_view bytes);

// BLAKE2b-256 (libsodium's generic hash) of a file as 64 lowercase hexadecimal
// characters, read the way sha256_file_hex reads.
std::expected<std::string, std::string> blake2b_file_hex(const std::filesystem::path& file);

// Checks a minisign signature of `file` against a public key.
//
// `public_key_base64` is the Base64 text of a whole minisign public-key file ("untrusted
// comment: ..." line and key line); `signature_base64` the Base64 text of a whole
// signature file (untrusted comment, signature line, trusted comment, global signature).
// Both the prehashed ("ED", BLAKE2b-512 of the file) and the legacy ("Ed", the file
// itself) algorithms are accepted; the key ids must match and the trusted comment's
// global signature must verify too. Reads the whole file; blocks on the disk only.
std::expected<void, std::string> minisign_verify_file(const std::filesystem::path& file,
                                                      std::string_view public_key_base64,
                                                      std::string_view signature_base64);

// Base64 (standard alphabet, padded) decoding; fails on anything else.
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace reelvane::platform
