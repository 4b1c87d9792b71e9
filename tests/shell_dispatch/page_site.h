#pragma once

// A loopback HTTP site that serves test pages to a real webview and collects what the
// pages report back.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reelvane::testing {

class PageSite {
public:
    // Serves on `host` (a loopback address) at a free port. `pages` maps a path to HTML;
    // `routes` may add handlers of its own.
    PageSite(std::string host, std::map<std::string, std::string> pages,
             const std::function<void(httplib::Server&)>& routes = {});
    ~PageSite();

    int port() const { return port_; }
    std::string url(const std::string& path) const;

    // Bodies the pages posted to "/report/<name>", in arrival order.
    std::vector<std::string> reports(const std::string& name);
    // Waits until `count` reports of `name` arrived; false at the deadline.
    bool wait_reports(const std::string& name, std::size_t count, std::chrono::milliseconds limit);

private:
    httplib::Server server_;
    std::thread thread_;
    std::string host_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<std::string>> reports_;
};

}  // namespace reelvane::testing
