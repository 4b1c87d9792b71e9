#pragma once

#include <filesystem>

namespace reelvane::testing_support {

// Puts a copy of the program `from` at `to`, replacing what is there by a rename: a
// program just ended by a test may still be executing the old file, which cannot be
// opened for writing until its last process is gone.
inline void install_program_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    const std::filesystem::path fresh = to.string() + ".new";
    std::filesystem::copy_file(from, fresh, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(fresh, to);
}

}  // namespace reelvane::testing_support
