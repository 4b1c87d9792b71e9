#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace reelvane {

// Files the program reads whole or replaces in the user's folders are regular files only:
// symbolic links are followed, but a FIFO, device, socket or folder at the end of them is
// never read (nothing blocks on it) and never renamed or replaced.

enum class FileReadFailure { Missing, NotRegular, TooLarge, Unreadable };

// The whole content of the regular file at `path` (links followed). Never blocks on a FIFO
// or device: the type is checked before opening, and again on the opened descriptor. Reads
// at most `max_bytes` + 1 bytes; more than `max_bytes` is TooLarge.
std::expected<std::string, FileReadFailure> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// A short text for log lines: "no existe", "no es un archivo regular", ...
std::string_view describe(FileReadFailure failure);

// The file that a chain of symbolic links starting at `path` names (the last one may not
// exist yet); `path` itself when it is no link.
std::filesystem::path follow_links(std::filesystem::path path);

// Replaces the file `path` names (through its links, which stay) by `bytes` through a
// temporary file beside it ("<name>.tmp-<pid>-<n>", flushed to disk, permissions `mode`)
// renamed over it, so that a reader sees either the old content or the new
// one, never a part. Only a regular file, or a missing one, is replaced. On failure the
// reason, with the file unchanged.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace reelvane
