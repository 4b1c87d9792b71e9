#pragma once

// A loopback https site for download tests: a certificate for localhost and its
// subdomains made with openssl, and a cpp-httplib server that is listening when the
// constructor returns and counts the requests of each path.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace reelvane::testing_support {

// Makes cert.pem and key.pem in `folder` for localhost, s3.localhost and 127.0.0.1.
inline bool make_localhost_certificate(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::string command = "cd '" + folder.string() +
                                "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout key.pem "
                                "-out cert.pem -subj /CN=localhost "
                                "-addext subjectAltName=DNS:localhost,DNS:s3.localhost,IP:127.0.0.1 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Stops a server whose serving thread was started: a stop before the thread runs its
// loop would be lost, so it waits for the loop first.
inline void stop_and_join(httplib::Server& server, std::thread& thread) {
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    thread.join();
}

class HttpsSite {
public:
    explicit HttpsSite(const std::filesystem::path& certificate_folder)
        : server_((certificate_folder / "cert.pem").c_str(), (certificate_folder / "key.pem").c_str()) {
        server_.set_logger([this](const httplib::Request& request, const httplib::Response&) {
            std::lock_guard lock(mutex_);
            ++requests_[request.path];
        });
    }
    ~HttpsSite() { stop(); }
    HttpsSite(const HttpsSite&) = delete;
    HttpsSite& operator=(const HttpsSite&) = delete;

    httplib::SSLServer& server() { return server_; }

    // Binds a free port before the serving thread starts, so a client may connect at once.
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    void stop() {
        if (!thread_.joinable()) return;
        stop_and_join(server_, thread_);
    }

    int port() const { return port_; }
    std::string url(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }
    int requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        return requests_[path];
    }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, int> requests_;
};

}  // namespace reelvane::testing_support
