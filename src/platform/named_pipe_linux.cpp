#include "platform/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/paths.h"

namespace reelvane::platform {

namespace {

constexpr int kPipeBufferBytes = 1 << 20;
// Smaller chunks are copied: pinning their pages costs more than copying them.
constexpr std::size_t kByReferenceMinimum = 64 * 1024;

std::string system_text(int error) { return std::strerror(error); }

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

}  // namespace

std::expected<std::unique_ptr<PipeFolder>, std::string> PipeFolder::create() {
    std::string pattern = (temp_dir() / "reelvane-pipes-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(system_text(errno));
    return std::unique_ptr<PipeFolder>(new PipeFolder(pattern));
}

PipeFolder::~PipeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string PipeFolder::pipe_name(std::string_view base) const { return (path_ / base).string(); }

std::expected<std::unique_ptr<PipeServer>, std::string> PipeServer::create(const std::string& name) {
    ignore_sigpipe();
    if (::mkfifo(name.c_str(), 0600) != 0) return std::unexpected(system_text(errno));
    return std::unique_ptr<PipeServer>(new PipeServer(name));
}

PipeServer::~PipeServer() {
    close();
    ::unlink(name_.c_str());
}

void PipeServer::close(std::chrono::milliseconds poll) {
    if (fd_ >= 0) {
        // Pages put in by reference are read from where they are, even after the close.
        for (release_taken(); !held_.empty(); release_taken()) {
            pollfd reader_gone{fd_, 0, 0};
            if (::poll(&reader_gone, 1, 0) > 0 && (reader_gone.revents & POLLERR)) break;
            std::this_thread::sleep_for(poll);
        }
        ::close(fd_);
    }
    fd_ = -1;
    held_.clear();
}

std::expected<void, PipeConnectError> PipeServer::connect(std::chrono::steady_clock::time_point deadline,
                                                          std::chrono::milliseconds poll) {
    for (;;) {
        // A non-blocking open for writing fails with ENXIO until a reader has it open.
        int fd = ::open(name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                int error = errno;
                ::close(fd);
                return std::unexpected(PipeConnectError{false, system_text(error)});
            }
            // A larger buffer moves a frame in fewer rounds of writer and reader; where
            // the system refuses it, the default stays.
            (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBufferBytes);
            fd_ = fd;
            return {};
        }
        if (errno != ENXIO && errno != EINTR) return std::unexpected(PipeConnectError{false, system_text(errno)});
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(PipeConnectError{true, {}});
        std::this_thread::sleep_for(poll);
    }
}

std::expected<void, std::string> PipeServer::write_all(std::span<const std::uint8_t> bytes,
                                                       std::shared_ptr<const void> holder) {
    if (fd_ < 0) return std::unexpected(std::string("pipe no conectado"));
    const bool shareable = holder && bytes.size() >= kByReferenceMinimum;
    const std::uint64_t end = bytes_in_ + bytes.size();
    bool held = false;
    while (!bytes.empty()) {
        ssize_t n = 0;
        if (shareable && by_reference_) {
            iovec pages{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
            n = ::vmsplice(fd_, &pages, 1, 0);
            if (n > 0 && !held) {
                held_.emplace_back(end, holder);
                held = true;
            }
            if (n < 0 && errno != EINTR && errno != EPIPE) {
                by_reference_ = false;  // this pipe takes no references: copy from now on
                continue;
            }
        } else {
            n = ::write(fd_, bytes.data(), bytes.size());
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_text(errno));
        if (n == 0) return std::unexpected(std::string("el pipe no aceptó bytes"));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        bytes_in_ += static_cast<std::uint64_t>(n);
    }
    release_taken();
    return {};
}

// The one rule for reuse: a holder goes once the reader has taken all bytes up to the
// last of its own. The pipe's unread count is kept under the lock that its reads copy
// and release pages under, so bytes it no longer counts are copied out for good.
void PipeServer::release_taken() {
    if (held_.empty()) return;
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) != 0) return;
    const std::uint64_t taken = bytes_in_ - static_cast<std::uint64_t>(unread);
    while (!held_.empty() && held_.front().first <= taken) held_.pop_front();
}

}  // namespace reelvane::platform
