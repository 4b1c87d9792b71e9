#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "game/debug_log.h"

namespace reelvane::game {

// The most recent console text a session keeps, in bytes.
inline constexpr std::size_t kConsoleTextLimit = 262'144;

// The pauses and limits of a console session; the defaults are the product's.
struct ConsoleOptions {
    std::chrono::milliseconds send_pause = std::chrono::milliseconds(100);
    // A command the game does not take within this time fails ("telnet write: ...")
    // instead of blocking the job for ever on a game that stopped reading.
    std::chrono::milliseconds send_limit = std::chrono::seconds(10);
    std::chrono::milliseconds poll = std::chrono::milliseconds(200);
    std::chrono::milliseconds progress_every = std::chrono::seconds(5);
    std::chrono::milliseconds demo_load_limit = std::chrono::seconds(60);
};

// One open connection to the game's network console. The game answers nothing per
// command; it streams its console text back, which a reader thread collects (the most
// recent kConsoleTextLimit bytes, always valid UTF-8 and starting on a character) for
// the waits to search. There is no login: whatever listens on the port is the game.
class TelnetSession {
public:
    // One attempt to connect to 127.0.0.1:`port`; the system's error text on failure.
    static std::expected<std::unique_ptr<TelnetSession>, std::string> connect(std::uint16_t port,
                                                                              ConsoleOptions options = {});
    // Takes over a connected TCP socket and starts its reader. Cannot fail.
    static std::unique_ptr<TelnetSession> open(int connected_socket, ConsoleOptions options = {});

    // Stops the reader, shuts the connection down and closes it.
    ~TelnetSession();
    TelnetSession(const TelnetSession&) = delete;
    TelnetSession& operator=(const TelnetSession&) = delete;

    const ConsoleOptions& options() const { return options_; }

    // Writes `command` byte for byte and one line feed, then pauses send_pause. Errors:
    // "telnet write: <system's description>" (a dead connection fails at once, a peer
    // that stops reading after send_limit). Does not look at any cancel flag. One
    // sender at a time.
    std::expected<void, std::string> send(std::string_view command);

    // False once the reader saw the connection end; never true again.
    bool alive() const;
    // Text bytes received since the session opened; trimming does not lower it.
    std::uint64_t received_bytes() const;
    // The last `n` bytes of the console text (fewer when that would start inside a
    // character), carriage returns removed.
    std::string tail(std::size_t n) const;
    // The console text that arrived after `received_bytes()` read `since`, as far as it
    // is still kept, carriage returns removed.
    std::string text_since(std::uint64_t since) const;

    // The first of `markers` (in list order) that occurs in the console text, and the
    // text's length in bytes. The text is searched in place, under its lock.
    std::pair<std::optional<std::string>, std::size_t> find_marker(const std::vector<std::string>& markers) const;

private:
    struct Shared;
    TelnetSession(int socket, ConsoleOptions options);

    ConsoleOptions options_;
    int socket_;
    std::shared_ptr<Shared> shared_;
    std::thread reader_;
};

// `text` without any carriage return.
std::string strip_carriage_returns(std::string_view text);

// Whether a wait writes its progress lines ("<label>: esperando… <s>s | telnet bytes=...
// | cs2.exe=<whether the game runs>", every progress_every) to the debug log.
struct WaitProgress {
    const DebugLog* log = nullptr;  // none: no progress lines
    std::string_view label;
    std::string_view game_image;  // the game's image name
};

// Polls the console text every options().poll: "cancelado" when `cancel` is set (looked
// at before the text, so a cancelled job never sees a marker); the first marker found
// (text kept since the session opened counts, so a marker printed earlier is found at
// once); nothing when the connection has ended or `limit` has passed. Blocks the calling
// thread for the wait.
std::expected<std::optional<std::string>, std::string> wait_console_markers(TelnetSession& session,
                                                                            const std::vector<std::string>& markers,
                                                                            std::chrono::milliseconds limit,
                                                                            const std::atomic<bool>& cancel,
                                                                            WaitProgress progress = {});

// Waits up to options().demo_load_limit for "Host activate: Playing Demo". Errors:
// "cancelado", "La demo no cargó a tiempo" (also at the next poll after the connection
// ended); the time-out writes the console tail and whether the game (image name
// `game_image`) runs to the debug log.
std::expected<void, std::string> wait_demo_loaded(const DebugLog& log, TelnetSession& session,
                                                  const std::atomic<bool>& cancel, std::string_view game_image);

}  // namespace reelvane::game
