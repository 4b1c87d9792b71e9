#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace reelvane::testing {

// Redirects file descriptor 2 to a file for the object's life, so that lines the
// program writes to standard error can be awaited.
class StderrFile {
public:
    StderrFile();
    ~StderrFile();
    std::string text() const;
    // Waits until the captured text holds `needle`; false at the deadline.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit) const;

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

}  // namespace reelvane::testing
