/*
 * Swaps file descriptor 2 for a temporary file while the object lives, and the destructor restores
 * the saved descriptor and deletes the file. text() rereads the whole file on every call, and
 * wait_for polls it every 20 ms until the needle appears or the limit passes.
 */
#include "stderr_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace reelvane::testing {

StderrFile::StderrFile() {
    char name[] = "/tmp/reelvane-stderr-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    ::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrFile::~StderrFile() {
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(path_, ec);
}

std::string StderrFile::text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool StderrFile::wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace reelvane::testing
