#pragma once

// A regional server on loopback: "/api/ping" answers 200 after `delay`.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace reelvane::testing {

class PingSite {
public:
    explicit PingSite(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        server_.Get("/api/ping", [this, delay](const httplib::Request&, httplib::Response& response) {
            ++pings_;
            std::this_thread::sleep_for(delay);
            response.set_content("pong", "text/plain");
        });
        // The socket listens once bound, so clients may connect before the thread runs.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~PingSite() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int pings() const { return pings_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> pings_{0};
};

}  // namespace reelvane::testing
