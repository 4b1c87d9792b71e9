// Loopback stand-in for the product's servers: the installers host (tool archives,
// update manifest and package), the main site, three regional servers, and the https
// demo site with the object storage (https://localhost:<demosite port>: match pages
// under /matches/<id>/<name> that download a RAR archive, /storage/sample.7z).
//
//   devsite --site DIR [--log FILE] [--delay CODE=MS] [--fail CODE] [--manifest-version V]
//           [--demos DIR] [--tls-cert PEM] [--tls-key PEM] [--installers-port N]
//           [--main-port N] [--br-port N] [--na-port N] [--eu-port N] [--demosite-port N]
//
// The web application is a console of the program's page methods and events, with a
// link that starts a download (/2d/download) and a page for tabs (/2d/tab); with --demos
// it points the demo library at that folder (GET /2d/devsite.json tells it).
//
// Control on the installers port: GET /__devsite/region?code=br&delay_ms=100&status=503
// and GET /__devsite/manifest?version=0.2.0. Every request is logged as one line,
// "<server> <method> <path> <status>", to standard output and to the log file.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

struct Region {
    int delay_ms = 0;
    int status = 200;
};

struct Options {
    std::string site;
    std::string log;
    std::string manifest_version = DEVSITE_APP_VERSION;
    std::string demos;
    std::map<std::string, int> ports{{"installers", DEVSITE_INSTALLERS_PORT},
                                     {"main", DEVSITE_MAIN_PORT},
                                     {"br", DEVSITE_BR_PORT},
                                     {"na", DEVSITE_NA_PORT},
                                     {"eu", DEVSITE_EU_PORT},
                                     {"demosite", DEVSITE_DEMOSITE_PORT}};
    // The https demo site's certificate and key.
    std::string tls_cert = DEVSITE_TLS_CERT;
    std::string tls_key = DEVSITE_TLS_KEY;
    // eu answers fastest unless told otherwise.
    std::map<std::string, Region> regions{{"br", {150, 200}}, {"na", {80, 200}}, {"eu", {0, 200}}};
};

class Site {
public:
    explicit Site(Options options) : options_(std::move(options)) {
        // Append mode makes repeated runs add to one log. If opening fails, log_file_ tests false
        // and lines go only to standard output.
        if (!options_.log.empty()) log_file_.open(options_.log, std::ios::app);
    }

    void log(const std::string& server, const httplib::Request& request, int status) {
        std::string path = request.path;
        char separator = '?';
        // The query is rebuilt from the parsed parameters, so it appears in the multimap's key
        // order with decoded values, not as the client sent it.
        for (const auto& [key, value] : request.params) {
            path += fmt::format("{}{}={}", separator, key, value);
            separator = '&';
        }
        const std::string line = fmt::format("{} {} {} {}\n", server, request.method, path, status);
        // One lock covers both outputs, so lines from the six server threads never interleave and
        // appear in the same order on standard output and in the file.
        std::lock_guard guard(mutex_);
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        if (log_file_) {
            log_file_ << line;
            log_file_.flush();
        }
    }

    Region region(const std::string& code) {
        std::lock_guard guard(mutex_);
        // operator[] adds a default Region (no delay, status 200) for a code not seen before. The
        // same mutex also guards the changes made through the control endpoint.
        return options_.regions[code];
    }
    void set_region(const std::string& code, Region region) {
        std::lock_guard guard(mutex_);
        options_.regions[code] = region;
    }
    std::string manifest_version() {
        std::lock_guard guard(mutex_);
        return options_.manifest_version;
    }
    void set_manifest_version(std::string version) {
        std::lock_guard guard(mutex_);
        options_.manifest_version = std::move(version);
    }

    std::string read(const std::string& name) const {
        // A missing or unreadable file gives an empty string, which is then served as an empty
        // body rather than an error.
        std::ifstream in(options_.site + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int port(const std::string& name) const { return options_.ports.at(name); }
    const std::string& demos() const { return options_.demos; }

private:
    Options options_;
    std::mutex mutex_;
    std::ofstream log_file_;
};

std::string base(int port) { return fmt::format("http://127.0.0.1:{}", port); }

void serve_file(httplib::Server& server, Site& site, const std::string& path, const std::string& file,
                const std::string& type) {
    // file and type are captured by value because the lambda outlives this call; site is captured
    // by reference, so the Site must outlive the server.
    server.Get(path, [&site, file, type](const httplib::Request&, httplib::Response& response) {
        response.set_content(site.read(file), type.c_str());
    });
}

// The demo site and the object storage in one https server: a match page starts the
// download of its RAR archive the way a browser link does, the storage serves the 7z.
void add_demo_site(httplib::Server& server, Site& site) {
    // Matches any numeric id with a name made of letters, digits, "_" or "-". The page sends the
    // browser to the archive 300 ms after loading.
    server.Get(R"(/matches/(\d+)/([A-Za-z0-9_-]+))", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><meta charset=\"utf-8\"><title>Match</title>"
            "<p>Your download starts in a moment.</p>"
            "<script>setTimeout(() => { location.href = '/files/sample.rar'; }, 300);</script>",
            "text/html; charset=utf-8");
    });
    server.Get("/files/sample.rar", [&site](const httplib::Request&, httplib::Response& response) {
        // The attachment header makes a browser save the response instead of showing it.
        response.set_header("Content-Disposition", "attachment; filename=\"sample.rar\"");
        response.set_content(site.read("demos/sample.rar"), "application/vnd.rar");
    });
    serve_file(server, site, "/storage/sample.7z", "demos/sample.7z", "application/x-7z-compressed");
}

void add_web_app(httplib::Server& server, Site& site) {
    server.Get("/2d", [&site](const httplib::Request&, httplib::Response& response) {
        response.set_content(site.read("2d.html"), "text/html; charset=utf-8");
    });
    server.Get("/2d/devsite.json", [&site](const httplib::Request&, httplib::Response& response) {
        // demoFolder stays null unless --demos was given.
        nlohmann::json info = {{"demoFolder", nullptr}};
        if (!site.demos().empty()) info["demoFolder"] = site.demos();
        response.set_content(info.dump(), "application/json");
    });
    server.Get("/2d/answered",
               [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
    // What the console's tabs open, with the same download link as the console.
    server.Get("/2d/tab", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><meta charset=\"utf-8\"><title>Devsite tab</title>"
            "<body style=\"background:#27272a;color:#e6e9ef;font:14px system-ui,sans-serif\">"
            "<p>A tab of the stand-in site.</p>"
            "<p><a id=\"download\" href=\"/2d/download\" style=\"color:#93c5fd\">Download a file</a></p>",
            "text/html; charset=utf-8");
    });
    server.Get("/2d/download", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"devsite-download.txt\"");
        response.set_content("A file the stand-in site offers for download.\n", "text/plain");
    });
}

void add_ping(httplib::Server& server, Site& site, const std::string& code) {
    server.Get("/api/ping", [&site, code](const httplib::Request&, httplib::Response& response) {
        // The main server has no region entry, so it always answers at once with 200.
        const Region region = code == "main" ? Region{} : site.region(code);
        if (region.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(region.delay_ms));
        response.status = region.status;
        response.set_content("pong", "text/plain");
    });
}

void add_installers(httplib::Server& server, Site& site) {
    serve_file(server, site, "/overdeck.exe", "overdeck.exe", "application/octet-stream");
    serve_file(server, site, "/OBS.zip", "OBS.zip", "application/zip");
    serve_file(server, site, "/ffmpeg-7.1.5.zip", "ffmpeg-7.1.5.zip", "application/zip");
    serve_file(server, site, "/reelvane-update.zip", "reelvane-update.zip", "application/zip");
    server.Get("/latest.json", [&site](const httplib::Request&, httplib::Response& response) {
        // The manifest is built on each request, so a version set through /__devsite/manifest
        // shows on the next fetch. The signature is the .sig file's text as stored, which
        // devsite-sign writes in Base64.
        nlohmann::json manifest = {{"version", site.manifest_version()},
                                   {"notes", "devsite test package"},
                                   {"platforms",
                                    {{DEVSITE_UPDATE_TARGET,
                                      {{"url", base(site.port("installers")) + "/reelvane-update.zip"},
                                       {"signature", site.read("reelvane-update.zip.sig")}}}}}};
        response.set_content(manifest.dump(), "application/json");
    });
    server.Get("/__devsite/region", [&site](const httplib::Request& request, httplib::Response& response) {
        const std::string code = request.get_param_value("code");
        // Only the three regional codes are accepted; any other value gets 400 with an empty body.
        if (code != "br" && code != "na" && code != "eu") {
            response.status = 400;
            return;
        }
        Region region = site.region(code);
        // Reads the current settings first, so a request that gives only delay_ms keeps the status
        // already in force, and the reverse.
        if (request.has_param("delay_ms")) region.delay_ms = std::stoi(request.get_param_value("delay_ms"));
        if (request.has_param("status")) region.status = std::stoi(request.get_param_value("status"));
        site.set_region(code, region);
        response.set_content("ok", "text/plain");
    });
    server.Get("/__devsite/manifest", [&site](const httplib::Request& request, httplib::Response& response) {
        site.set_manifest_version(request.get_param_value("version"));
        response.set_content("ok", "text/plain");
    });
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The flag consumes the next argument. When none is left, the value is empty.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--site")
            options.site = value();
        else if (arg == "--log")
            options.log = value();
        else if (arg == "--manifest-version")
            options.manifest_version = value();
        else if (arg == "--demos")
            options.demos = value();
        else if (arg == "--tls-cert")
            options.tls_cert = value();
        else if (arg == "--tls-key")
            options.tls_key = value();
        else if (arg == "--fail")
            options.regions[value()].status = 503;
        else if (arg == "--delay") {
            const std::string spec = value();
            const auto eq = spec.find('=');
            if (eq == std::string::npos) return false;
            // "--delay br=100" sets region br's delay to 100 ms. A value that is not a number
            // throws, and main reports that a number was expected.
            options.regions[spec.substr(0, eq)].delay_ms = std::stoi(spec.substr(eq + 1));
        } else if (arg.starts_with("--") && arg.ends_with("-port") &&
                   options.ports.contains(arg.substr(2, arg.size() - 7))) {
            options.ports[arg.substr(2, arg.size() - 7)] = std::stoi(value());
        } else {
            return false;
        }
    }
    // --site is the only required switch.
    return !options.site.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        if (!parse(argc, argv, options)) {
            std::fprintf(stderr,
                         "usage: devsite --site DIR [--log FILE] [--delay CODE=MS] [--fail CODE] "
                         "[--manifest-version V] [--demos DIR] [--tls-cert PEM] [--tls-key PEM] [--<server>-port N]\n");
            return 2;
        }
    } catch (const std::exception&) {
        std::fprintf(stderr, "devsite: a number was expected\n");
        return 2;
    }
    // Site gets its own copy of the parsed options; the TLS paths below are still read from the
    // local copy.
    Site site(options);

    std::vector<std::pair<std::string, std::unique_ptr<httplib::Server>>> servers;
    // Each name is copied into the loop, so the logger below can capture it by value.
    for (const std::string name : {"installers", "main", "br", "na", "eu", "demosite"}) {
        std::unique_ptr<httplib::Server> server;
        if (name == "demosite") {
            // Only the demo site uses https. An unusable certificate or key ends the program
            // before any port is bound.
            auto secure = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
            if (!secure->is_valid()) {
                std::fprintf(stderr, "devsite: cannot use %s and %s\n", options.tls_cert.c_str(),
                             options.tls_key.c_str());
                return 1;
            }
            server = std::move(secure);
        } else {
            server = std::make_unique<httplib::Server>();
        }
        // httplib calls this after each response, so the logged status is the one actually sent.
        server->set_logger([&site, name](const httplib::Request& request, const httplib::Response& response) {
            site.log(name, request, response.status);
        });
        if (name == "installers")
            add_installers(*server, site);
        else if (name == "demosite")
            add_demo_site(*server, site);
        else {
            add_web_app(*server, site);
            add_ping(*server, site, name);
        }
        // All ports are bound before anything is printed, so the ready line means every server can
        // already accept connections.
        if (!server->bind_to_port("127.0.0.1", site.port(name))) {
            // On a taken port the program exits at once, so the servers bound earlier never start
            // listening.
            std::fprintf(stderr, "devsite: port %d (%s) is taken\n", site.port(name), name.c_str());
            return 1;
        }
        servers.emplace_back(name, std::move(server));
    }
    std::printf("devsite ready: installers %s, main %s, br %s, na %s, eu %s, demo site https://localhost:%d\n",
                base(site.port("installers")).c_str(), base(site.port("main")).c_str(), base(site.port("br")).c_str(),
                base(site.port("na")).c_str(), base(site.port("eu")).c_str(), site.port("demosite"));
    // The flush sends the ready line right away even when standard output is a pipe, so a test
    // waiting for it is not held up.
    std::fflush(stdout);
    std::vector<std::thread> threads;
    // Each thread holds a reference into `servers`. This is valid because the vector is not
    // changed after this point. join waits for as long as the servers run.
    for (auto& [name, server] : servers) threads.emplace_back([&server] { server->listen_after_bind(); });
    for (auto& thread : threads) thread.join();
    return 0;
}
