#include "obs_test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/paths.h"

namespace reelvane::obs::testing {

TempDir::TempDir() {
    std::random_device random;
    path_ = platform::temp_dir() /
            ("reelvane-obs-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

FakeObsServer::FakeObsServer(std::vector<std::string> options) {
    platform::ProcessOptions process;
    process.argv = {FAKE_OBS_PATH, "--log", (dir_.path() / "frames.log").string()};
    process.argv.insert(process.argv.end(), options.begin(), options.end());
    process.out = platform::Stdio::Pipe;
    process.err = platform::Stdio::Inherit;
    auto child = platform::ChildProcess::spawn(process);
    if (!child) throw std::runtime_error("cannot start fake-obs: " + child.error());
    child_ = std::move(*child);
    std::string line;
    while (!line.ends_with('\n')) {
        pollfd wait{child_->stdout_fd(), POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0)
            throw std::runtime_error("fake-obs did not report its port");
        char c;
        if (::read(child_->stdout_fd(), &c, 1) != 1)
            throw std::runtime_error("fake-obs ended before listening");
        line += c;
    }
    if (!line.starts_with("PORT ")) throw std::runtime_error("fake-obs said: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

std::vector<std::string> FakeObsServer::raw_frames() const {
    std::vector<std::string> out;
    std::istringstream lines(read_text(dir_.path() / "frames.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

std::vector<nlohmann::json> FakeObsServer::frames() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : raw_frames()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<std::string> FakeObsServer::request_types() const {
    std::vector<std::string> out;
    for (const auto& frame : frames())
        if (frame["op"] == 6) out.push_back(frame["d"]["requestType"]);
    return out;
}

ObsProcessLock::ObsProcessLock() {
    fd_ = ::open((platform::temp_dir() / "reelvane-obs-process-tests.lock").c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

ObsProcessLock::~ObsProcessLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace reelvane::obs::testing
