/*
 * These helpers are shared by the provisioning tests. They provide a temporary folder removed on
 * destruction, whole-file reading and writing, substring counting, a threaded loopback httplib
 * server that counts hits per path, and a loopback address with no listener. TestApp wires an App
 * to the in-memory shell inside its own temporary folder. It turns the shell's emitted
 * "provision-status" events back into Status values, so tests can compare them with ==. Its
 * members are declared so the folder exists before the settings, shell and App are built from it.
 */
#pragma once

// Shared pieces of the provisioning tests: temporary folders, an App over the in-memory
// shell, loopback HTTP servers and the statuses the App sent.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "obs/obs_state.h"
#include "recorder/round_rec_state.h"
#include "shell/app.h"
#include "shell/pending_download.h"
#include "shell/tabs_state.h"
#include "webview/memory_shell.h"

namespace reelvane::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "reelvane-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer that data() gives.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How many times `part` occurs in `text`.
inline int count_of(std::string_view text, std::string_view part) {
    int n = 0;
    // The search resumes one past each hit, so overlapping occurrences count: "aa" occurs twice in
    // "aaa".
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

inline void write_file(const fs::path& path, const std::string& content) {
    // Parent folders are created first, so a test can write a nested path such as
    // ffmpeg/version.txt into an empty folder.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// An HTTP server on a free loopback port, serving on a thread of its own; counts the
// requests per path.
class LoopbackServer {
public:
    LoopbackServer() {
        // The port is bound before the thread starts, so base() is correct as soon as the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        server_.set_logger([this](const httplib::Request& request, const httplib::Response&) {
            std::lock_guard guard(mutex_);
            // The logger runs once per handled request. Hits are keyed by path alone, without the
            // query string.
            ++hits_[request.path];
        });
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int hits(const std::string& path) {
        std::lock_guard guard(mutex_);
        // operator[] inserts zero for an unseen path, so a path never requested reads as 0.
        return hits_[path];
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, int> hits_;
};

// A loopback address where nothing listens.
inline std::string closed_base() {
    // The socket binds port 0 to learn a free port, then closes, leaving nothing listening at the
    // returned address.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

struct Status {
    std::string phase;
    std::string message;
    // percent is nullopt where the payload carries null.
    std::optional<std::uint32_t> percent;
    bool operator==(const Status&) const = default;
};

// gtest uses PrintTo to show Status values in failure messages.
inline void PrintTo(const Status& s, std::ostream* os) {
    *os << "(" << s.phase << ", " << s.message << ", " << (s.percent ? std::to_string(*s.percent) : "null") << ")";
}

// An App over the in-memory shell, with its resource folder and temporary folder in a
// fresh temporary folder.
class TestApp {
public:
    explicit TestApp(BuildSettings build)
        : build_(std::move(build)),
          shell_(webview::PermissionSet{"example.invalid"}),
          app_(shell_, build_, App::Folders{root_.path() / "resources", root_.path() / "tmp"}) {
        fs::create_directories(root_.path() / "tmp");
    }
    App& app() { return app_; }
    webview::MemoryShell& shell() { return shell_; }
    BuildSettings& build() { return build_; }
    fs::path resources() const { return root_.path() / "resources"; }
    fs::path temp() const { return root_.path() / "tmp"; }

    std::vector<Status> statuses() const {
        std::vector<Status> out;
        for (const auto& event : shell_.emitted()) {
            if (event.name != "provision-status") continue;
            // ordered_json keeps the payload's key order, which the check below compares.
            const auto p = nlohmann::ordered_json::parse(event.payload_text);
            std::vector<std::string> keys;
            for (const auto& item : p.items()) keys.push_back(item.key());
            // A status sent with its fields out of order matches no expected status.
            if (keys != std::vector<std::string>{"phase", "message", "percent"}) {
                out.push_back({"fields out of order: " + event.payload_text, "", std::nullopt});
                continue;
            }
            out.push_back({p.at("phase").get<std::string>(), p.at("message").get<std::string>(),
                           p.at("percent").is_null()
                               ? std::nullopt
                               : std::optional<std::uint32_t>(p.at("percent").get<std::uint32_t>())});
        }
        return out;
    }

private:
    TempDir root_;
    BuildSettings build_;
    webview::MemoryShell shell_;
    App app_;
};

// Only the installers URL points at a live server. The main site and the three regions get
// addresses with no listener.
inline BuildSettings settings_for(const std::string& installers) {
    BuildSettings build;
    build.installers_base_url = installers;
    build.main_site_url = closed_base();
    build.region_br_url = closed_base();
    build.region_na_url = closed_base();
    build.region_eu_url = closed_base();
    return build;
}

inline fs::path fixture(const std::string& name) { return fs::path(REELVANE_ZIP_FIXTURES) / name; }

}  // namespace reelvane::test
