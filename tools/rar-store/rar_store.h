#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Writes RAR archives whose entries are stored uncompressed, in the RAR 4 or RAR 5 layout,
// for test fixtures and the stand-in site: no RAR writer is packaged for Debian.
namespace reelvane::rar_store {

enum class Version { Rar4, Rar5 };

struct Entry {
    enum class Kind { File, Folder, Symlink };
    std::string name;     // as stored, '/' between components
    std::string content;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
};

// Fails (false) when the file cannot be written.
bool write_archive(const std::filesystem::path& file, Version version, const std::vector<Entry>& entries);

}  // namespace reelvane::rar_store
