// A stand-in for Counter-Strike 2 that tests install at the game executable's place in a
// temporary Steam library (<library>/steamapps/common/Counter-Strike Global Offensive/
// game/bin/linuxsteamrt64/cs2), so that the program under test has it started with the
// game's own arguments, finds it by the game's image name and ends it by killing it.
//
// Like the Linux client, whose launcher script refuses to run it anywhere else, it starts
// only inside Steam's runtime container: the os-release of its environment (the file
// FAKE_OS_RELEASE names, which the fake runtime entry point sets, else /etc/os-release)
// must say VERSION_CODENAME=sniper. Otherwise it prints the script's FATAL lines on
// standard output, records nothing and ends with status 1. Started through the fake
// Steam (tools/fake-game/fake_steam.cpp) or the fake runtime entry point it runs.
// Like the Linux client, which has no tools build, it crashes at start-up when its
// arguments hold "-tools": it records its start and ends at once by a segmentation
// fault (SIGSEGV, without a core file).
//
// Like the game it opens its network console on 127.0.0.1 at the port of "-netconport N",
// takes commands as lines ending in a line feed, answers nothing per command and streams
// console text (lines ending in CRLF) back to every connection: some chatter, then the
// main-menu marker "CSGO_GAME_UI_STATE_MAINMENU", and "Host activate: Playing Demo" after
// a "playdemo" that names an existing file (absolute, or relative to the game's "csgo"
// folder). With "-condebug" it writes the same text to <game>/csgo/console.log, emptied
// at the start with "-conclearlog". While $DISPLAY names an X display it keeps a
// top-level window titled "Counter-Strike 2" on it. It runs until it is killed.
//
// What it saw goes to its record folder, one JSON object a line:
//   launches.jsonl    every start: {"t_ms", "pid", "argv" (argv[0] included), "cwd",
//                     "env": {"SteamAppId"}}
//   transcript.jsonl  {"t_ms", "pid", "event", "text"} with the events "listening",
//                     "connected", "command" (one received line, without its line feed),
//                     "sent" (a marker line it sent), "closed" (it closed a connection),
//                     "window" (its X window is up) and "quit" (it ends by
//                     --quit-after-menu-ms); t_ms is CLOCK_MONOTONIC in
//                     milliseconds, the clock of std::chrono::steady_clock.
//
// Switches come from its command line and from the file "fake-game.args" beside its
// executable (one switch and its value a line), so that a test can set them for a game
// that the program under test starts with the game's fixed arguments:
//   --record-dir DIR           the record folder (default: the executable's folder)
//   --time-scale F             multiplies every delay below (default 1)
//   --listen-delay-ms N        open the console port N ms after the start (default 0)
//   --menu-delay-ms N          send the main-menu marker N ms after a connection (default 0)
//   --demo-delay-ms N          send the demo marker N ms after a playdemo (default 0)
//   --never-listen             never open the console port
//   --no-menu-marker           never send the main-menu marker
//   --no-demo-marker           never send the demo marker
//   --no-demo-marker-for TEXT  no demo marker for a playdemo whose line contains TEXT
//   --close-in-wait menu|demo  close the connection where that marker would come
//   --stop-reading             never read commands (with a tiny receive buffer), so the
//                              sender's writes block once the socket buffers are full
//   --flood-kib N              send N KiB of chatter lines before the main-menu marker
//   --split-marker             send each marker line in two writes split in the middle
//                              of the marker, 50 ms apart
//   --split-utf8               send a line holding "€" split inside the character across
//                              two writes, 50 ms apart, before the main-menu marker
//   --window-title TEXT        the window's title (default "Counter-Strike 2")
//   --image-name NAME          run under the file name NAME: started from a file of
//                              another name, it runs the copy of itself called NAME
//                              beside it in its place (the same process and arguments),
//                              so that a test's game goes by a name of the test's own
//   --lifetime-s N             end by itself after N seconds (default 300), so that a
//                              fake left behind by a crashed test does not stay
//   --quit-after-menu-ms N     end (status 0) N ms after sending the main-menu marker,
//                              as a game that crashes or that the user quits

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMenuMarker = "CSGO_GAME_UI_STATE_MAINMENU";
constexpr std::string_view kDemoMarker = "Host activate: Playing Demo";

struct Options {
    fs::path record_dir;
    double time_scale = 1.0;
    long listen_delay_ms = 0, menu_delay_ms = 0, demo_delay_ms = 0;
    bool never_listen = false, no_menu_marker = false, no_demo_marker = false;
    std::optional<std::string> no_demo_marker_for;
    std::string close_in_wait;
    bool stop_reading = false, split_marker = false, split_utf8 = false;
    long flood_kib = 0;
    std::string window_title = "Counter-Strike 2";
    std::string image_name;
    long lifetime_s = 300;
    long quit_after_menu_ms = -1;  // never
    // From the game's own arguments.
    std::optional<int> port;
    bool condebug = false, conclearlog = false;
};

Options options;
fs::path game_dir;  // <game>, two folders above the executable
std::mutex record_mutex;

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void append_line(const fs::path& file, const json& record) {
    std::lock_guard guard(record_mutex);
    std::ofstream(file, std::ios::app) << record.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

void record(std::string_view event, std::string_view text = {}) {
    append_line(options.record_dir / "transcript.jsonl",
                {{"t_ms", monotonic_ms()}, {"pid", ::getpid()}, {"event", event}, {"text", text}});
}

std::chrono::milliseconds scaled(long ms) {
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ms) * options.time_scale));
}

void parse_switches(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << "fake-game: " << arg << " needs a value\n";
                std::exit(2);
            }
            return args[++i];
        };
        if (arg == "-netconport")
            options.port = std::stoi(value());
        else if (arg == "-condebug")
            options.condebug = true;
        else if (arg == "-conclearlog")
            options.conclearlog = true;
        else if (arg == "--record-dir")
            options.record_dir = value();
        else if (arg == "--time-scale")
            options.time_scale = std::stod(value());
        else if (arg == "--listen-delay-ms")
            options.listen_delay_ms = std::stol(value());
        else if (arg == "--menu-delay-ms")
            options.menu_delay_ms = std::stol(value());
        else if (arg == "--demo-delay-ms")
            options.demo_delay_ms = std::stol(value());
        else if (arg == "--never-listen")
            options.never_listen = true;
        else if (arg == "--no-menu-marker")
            options.no_menu_marker = true;
        else if (arg == "--no-demo-marker")
            options.no_demo_marker = true;
        else if (arg == "--no-demo-marker-for")
            options.no_demo_marker_for = value();
        else if (arg == "--close-in-wait")
            options.close_in_wait = value();
        else if (arg == "--stop-reading")
            options.stop_reading = true;
        else if (arg == "--flood-kib")
            options.flood_kib = std::stol(value());
        else if (arg == "--split-marker")
            options.split_marker = true;
        else if (arg == "--split-utf8")
            options.split_utf8 = true;
        else if (arg == "--window-title")
            options.window_title = value();
        else if (arg == "--image-name")
            options.image_name = value();
        else if (arg == "--lifetime-s")
            options.lifetime_s = std::stol(value());
        else if (arg == "--quit-after-menu-ms")
            options.quit_after_menu_ms = std::stol(value());
        // Every other argument is one of the game's that this stand-in ignores.
    }
}

// One console connection: a sender that writes whole lines (and, for the split faults,
// pieces of lines) under a lock, and a reader of command lines.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}

    void run() {
        record("connected");
        std::thread greeter([this] { greet(); });
        if (!options.stop_reading) read_commands();
        greeter.join();
        // With --stop-reading the connection stays open, unread, until the process ends.
        if (options.stop_reading) std::this_thread::sleep_for(std::chrono::hours(24));
        close_once();
    }

private:
    // Writes the pieces in order, `pause` apart, as one unit: nothing else the fake sends
    // comes between them.
    void write_pieces(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = {}) {
        std::lock_guard guard(write_mutex_);
        if (closed_) return;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(pause);
            std::string_view bytes = pieces[i];
            while (!bytes.empty()) {
                ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n <= 0) return;
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
        }
    }

    void say(const std::string& line) {
        write_pieces({line + "\r\n"});
        write_console_log(line + "\r\n");
    }

    void say_marker(const std::string& line, std::string_view marker) {
        if (options.split_marker) {
            const std::size_t middle = line.find(marker) + marker.size() / 2;
            write_pieces({line.substr(0, middle), line.substr(middle) + "\r\n"}, 50ms);
            write_console_log(line + "\r\n");
        } else {
            say(line);
        }
        record("sent", line);
    }

    void close_once() {
        std::lock_guard guard(write_mutex_);
        if (closed_) return;
        closed_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        record("closed");
    }

    static void write_console_log(const std::string& text) {
        if (!options.condebug) return;
        std::lock_guard guard(record_mutex);
        std::ofstream(game_dir / "csgo" / "console.log", std::ios::app | std::ios::binary) << text;
    }

    void greet() {
        say("Network console client connected");
        say("CSteamEngine::Init: engine up");
        for (long kib = 0; kib < options.flood_kib; ++kib) {
            std::string line = "[Flood] " + std::to_string(kib) + " ";
            line.resize(1022, '.');
            say(line);
        }
        if (options.split_utf8) {
            write_pieces({"Price: \xE2\x82", "\xAC 5\r\n"}, 50ms);
            write_console_log("Price: \xE2\x82\xAC 5\r\n");
        }
        std::this_thread::sleep_for(scaled(options.menu_delay_ms));
        if (options.close_in_wait == "menu") return close_once();
        say("[Panorama] UI state change: CSGO_GAME_UI_STATE_INTROMOVIE");
        if (!options.no_menu_marker)
            say_marker(std::string("ChangeGameUIState: CSGO_GAME_UI_STATE_INTROMOVIE -> ") + std::string(kMenuMarker),
                       kMenuMarker);
        say("Steam Net connected to relay network");
        if (options.quit_after_menu_ms >= 0) {
            std::this_thread::sleep_for(scaled(options.quit_after_menu_ms));
            record("quit");
            std::_Exit(0);
        }
    }

    void read_commands() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                record("command", line);
                for (const auto& command : split_commands(line)) run_command(command, line);
            }
        }
    }

    // The console's rule: ";" separates commands outside double quotes.
    static std::vector<std::string> split_commands(const std::string& line) {
        std::vector<std::string> out(1);
        bool quoted = false;
        for (char c : line) {
            if (c == '"') quoted = !quoted;
            if (c == ';' && !quoted)
                out.emplace_back();
            else
                out.back() += c;
        }
        return out;
    }

    void run_command(std::string command, const std::string& line) {
        while (!command.empty() && (command.front() == ' ' || command.front() == '\t')) command.erase(0, 1);
        if (!command.starts_with("playdemo ")) return;
        std::string path = command.substr(9);
        while (!path.empty() && (path.back() == ' ' || path.back() == '\r')) path.pop_back();
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
        fs::path demo(path);
        if (demo.is_relative()) demo = game_dir / "csgo" / demo;
        std::error_code ec;
        if (!fs::is_regular_file(demo, ec)) {
            say("CDemoFile::Open: couldn't open file " + path);
            return;
        }
        say("Playing demo from " + path);
        std::this_thread::sleep_for(scaled(options.demo_delay_ms));
        if (options.close_in_wait == "demo") return close_once();
        if (options.no_demo_marker) return;
        if (options.no_demo_marker_for && line.find(*options.no_demo_marker_for) != std::string::npos) return;
        say_marker(std::string(kDemoMarker), kDemoMarker);
    }

    int fd_;
    std::mutex write_mutex_;
    bool closed_ = false;
};

void serve_console() {
    std::this_thread::sleep_for(scaled(options.listen_delay_ms));
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (options.stop_reading) {
        int tiny = 1024;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(*options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        std::cerr << "fake-game: cannot listen on port " << *options.port << ": " << std::strerror(errno) << "\n";
        return;
    }
    record("listening", std::to_string(*options.port));
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd] { Connection(fd).run(); }).detach();
    }
}

// A top-level window titled like the game's, kept (and its events drained) while the
// process lives.
void keep_window() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) return;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;
    xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {screen->black_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 640, 360, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    auto intern = [c](const char* name) {
        auto* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    };
    const std::string& title = options.window_title;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, intern("_NET_WM_NAME"), intern("UTF8_STRING"), 8,
                        static_cast<uint32_t>(title.size()), title.data());
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, intern("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, window);
    xcb_flush(c);
    record("window", std::to_string(window));
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) std::free(event);
}

// The launcher script's check: the os-release of the environment names the sniper
// runtime. A dedicated server ("-dedicated") runs anywhere.
bool inside_runtime(const std::vector<std::string>& args) {
    for (const auto& arg : args)
        if (arg == "-dedicated") return true;
    const char* named = std::getenv("FAKE_OS_RELEASE");
    std::ifstream in(named && *named ? named : "/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("VERSION_CODENAME=")) continue;
        std::string value = line.substr(17);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value == "sniper";
    }
    return false;
}

bool asks_for_tools(const std::vector<std::string>& args) {
    for (const auto& arg : args)
        if (arg == "-tools") return true;
    return false;
}

[[noreturn]] void crash_at_start_up() {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    std::abort();  // not reached
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) executable = fs::absolute(argv[0]);
    game_dir = executable.parent_path().parent_path().parent_path();
    options.record_dir = executable.parent_path();

    std::vector<std::string> args(argv + 1, argv + argc);
    if (!inside_runtime(args)) {
        std::cout << "\nFATAL: It appears cs2.sh was not launched within the Steam for Linux sniper runtime "
                     "environment.\nFATAL: Please consult documentation to ensure correct configuration, aborting.\n\n";
        return 1;
    }
    std::ifstream file(executable.parent_path() / "fake-game.args");
    std::vector<std::string> switches;
    for (std::string line; std::getline(file, line);) {
        if (line.empty()) continue;
        auto space = line.find(' ');
        switches.push_back(line.substr(0, space));
        if (space != std::string::npos) switches.push_back(line.substr(space + 1));
    }
    parse_switches(args);
    parse_switches(switches);
    if (!options.image_name.empty() && executable.filename() != options.image_name) {
        const fs::path named = executable.parent_path() / options.image_name;
        ::execv(named.c_str(), argv);
        std::cerr << "fake-game: cannot start " << named << ": " << std::strerror(errno) << "\n";
        return 127;
    }

    json env = json::object();
    for (const char* name : {"SteamAppId"})
        if (const char* value = std::getenv(name)) env[name] = value;
    json launched_argv(std::vector<std::string>(argv, argv + argc));
    append_line(options.record_dir / "launches.jsonl", {{"t_ms", monotonic_ms()},
                                                        {"pid", ::getpid()},
                                                        {"argv", launched_argv},
                                                        {"cwd", fs::current_path(ec).string()},
                                                        {"env", env}});

    if (asks_for_tools(args)) crash_at_start_up();

    if (options.condebug) {
        fs::create_directories(game_dir / "csgo", ec);
        std::ofstream(game_dir / "csgo" / "console.log",
                      options.conclearlog ? std::ios::trunc | std::ios::binary : std::ios::app | std::ios::binary)
            << "Console initialized.\r\n";
    }
    if (options.port && !options.never_listen) std::thread(serve_console).detach();
    if (const char* display = std::getenv("DISPLAY"); display && *display) std::thread(keep_window).detach();

    std::this_thread::sleep_for(std::chrono::seconds(options.lifetime_s));
    return 0;
}
