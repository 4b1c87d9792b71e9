/*
 * Runs a cpp-httplib server on a loopback host in a background thread, serving fixed HTML pages
 * plus a POST route that files each request body under the name in its path. The server thread
 * appends to reports_ under mutex_ and notifies changed_, so test threads can read the bodies with
 * reports() or block in wait_reports() until enough have arrived.
 */
#include "page_site.h"

namespace reelvane::testing {

PageSite::PageSite(std::string host, std::map<std::string, std::string> pages,
                   const std::function<void(httplib::Server&)>& routes)
    : host_(std::move(host)) {
    if (routes) routes(server_);
    for (auto& [path, html] : pages) {
        server_.Get(path, [html](const httplib::Request&, httplib::Response& response) {
            response.set_content(html, "text/html; charset=utf-8");
        });
    }
    // Only names made of letters, digits, '_' and '-' match this pattern, so a report path with
    // any other name gets no handler here.
    server_.Post(R"(/report/([A-Za-z0-9_-]+))", [this](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(mutex_);
            reports_[request.matches[1]].push_back(request.body);
        }
        changed_.notify_all();
        response.set_content("", "text/plain");
    });
    // The webview keeps idle connections open; one request per connection lets stop()
    // return at once instead of after the keep-alive time.
    server_.set_keep_alive_max_count(1);
    // Binding before the thread starts makes port_ known as soon as the constructor returns, and
    // connections made early wait until listen_after_bind runs.
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

PageSite::~PageSite() {
    server_.stop();
    thread_.join();
}

std::string PageSite::url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<std::string> PageSite::reports(const std::string& name) {
    std::lock_guard guard(mutex_);
    // operator[] inserts an empty list for a name never reported, so an unknown name yields an
    // empty vector.
    return reports_[name];
}

bool PageSite::wait_reports(const std::string& name, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return reports_[name].size() >= count; });
}

}  // namespace reelvane::testing
