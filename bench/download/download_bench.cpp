// The direct demo download of a 200 MB 7z archive from a loopback https site, side by
// side with `curl -o` and `7z x` on the same files: the download, the unpacking and the
// whole fetch, each as our time over theirs (the aim is at most 1.1).
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "downloads/direct_download.h"
#include "platform/archive_reader.h"
#include "platform/http.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Succeeds only when the shell runs and the command exits with status 0; a shell that cannot start
// or a non-zero exit both count as failure.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The best of `rounds` runs, in seconds.
double best_of(int rounds, const std::function<bool()>& once) {
    // Starts far above any real time, so the first round always replaces it; with `rounds` of 0
    // (what `std::atoi` gives for a non-number) the loop never runs and 1e9 is returned.
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        // One failed round ends the whole program with status 1 instead of reporting a time for a
        // partial run.
        if (!once()) {
            fmt::print(stderr, "download_bench: a run failed\n");
            std::exit(1);
        }
        // Only the fastest round is kept, so one slow round (a cold cache, say) does not raise the
        // figure.
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void report(const char* what, double ours, double theirs) {
    // Below 1 means ours is faster: ours 2.2 s against theirs 2.0 s prints 1.10, right at the aim.
    fmt::print("{:<10} ours {:7.3f} s   theirs {:7.3f} s   ours/theirs {:.2f}\n", what, ours, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
    // Rounds per measurement come from the first argument, 3 by default.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    // The process id in the folder name keeps two runs at once from sharing files.
    const fs::path dir = fs::temp_directory_path() / fmt::format("download_bench_{}", ::getpid());
    fs::create_directories(dir / "in");
    // 200 MB of random bytes: LZMA2 keeps it at about that size, so both sides move and
    // unpack the same 200 MB.
    if (!run(fmt::format("cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout key.pem -out cert.pem "
                         "-subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null",
                         dir.string())) ||
        !run(fmt::format("head -c 209715200 /dev/urandom > '{}/in/match.dem'", dir.string())) ||
        !run(fmt::format("cd '{}/in' && 7z a -t7z -bd -bso0 -mx=1 ../match.7z match.dem", dir.string()))) {
        fmt::print(stderr, "download_bench: could not make the fixture\n");
        return 1;
    }
    // The archive is read into memory once, so every request is served the same bytes without
    // touching the disk.
    const std::string archive = [&] {
        std::ifstream in(dir / "match.7z", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    fmt::print("archive: {} bytes\n", archive.size());

    // Serves with the self-signed certificate made above; curl and our client trust it through
    // `--cacert` and `ca_file`.
    httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    server.Get("/match.7z", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(archive, "application/x-7z-compressed");
    });
    // Picks a free loopback port; listening happens on the thread below.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = fmt::format("https://localhost:{}/match.7z", port);
    const std::string cert = (dir / "cert.pem").string();

    const double curl = best_of(rounds, [&] {
        return run(fmt::format("curl -s --cacert '{}' -o '{}/curl.7z' '{}'", cert, dir.string(), url));
    });
    const double ours_get = best_of(rounds, [&] {
        // A new client each round, so connection and TLS set-up are timed every time.
        auto client = reelvane::platform::HttpClient::create({.ca_file = cert});
        if (!client) return false;
        std::ofstream out(dir / "ours.7z", std::ios::binary | std::ios::trunc);
        // The first callback accepts any response head; the second writes each piece to the file
        // as it arrives.
        return static_cast<bool>((*client)->get(
            url, [](const auto&) -> std::expected<void, std::string> { return {}; },
            [&](std::span<const char> piece) -> std::expected<void, std::string> {
                out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                return {};
            }));
    });
    const double seven = best_of(rounds, [&] {
        // Clearing the output folder first gives 7z an empty target each round, as `ours-out`
        // below gets.
        fs::remove_all(dir / "7z-out");
        return run(fmt::format("7z x -bd -bso0 -y -o'{}/7z-out' '{}/match.7z'", dir.string(), dir.string()));
    });
    const double ours_unpack = best_of(rounds, [&] {
        fs::remove_all(dir / "ours-out");
        return static_cast<bool>(reelvane::platform::extract_archive(reelvane::platform::ArchiveFormat::SevenZip,
                                                                     dir / "match.7z", dir / "ours-out"));
    });
    // The full fetch: download and unpack through `download_direct_demo` into a fresh Demos
    // folder.
    const double ours_fetch = best_of(rounds, [&] {
        fs::remove_all(dir / "Demos");
        fs::create_directories(dir / "Demos");
        reelvane::downloads::FetchedDemos fetched;
        const std::atomic<bool> cancel{false};
        const reelvane::downloads::DirectDownloadSettings settings{
            .demos_dir = dir / "Demos", .storage_domain = "localhost", .ca_file = cert};
        return static_cast<bool>(reelvane::downloads::download_direct_demo(
            settings, fetched, cancel, {{"map_id", 1}, {"demo_link", url}}, [](int, const std::string&) {}));
    });

    report("download", ours_get, curl);
    report("unpack", ours_unpack, seven);
    // The fetch is set against the sum of curl's and 7z's best times, since it does both jobs.
    report("fetch", ours_fetch, curl + seven);
    // Stopping the server lets `listen_after_bind` return, without which the join would wait
    // forever.
    server.stop();
    serving.join();
    fs::remove_all(dir);
    return 0;
}
