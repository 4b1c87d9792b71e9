#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "game/debug_log.h"
#include "platform/process.h"

namespace reelvane::game {

// The games that the job's launches asked Steam for and that have not come yet, and the
// watch that ends them once they show after the job has given them up.
//
// Steam brings the game a while after the request and gives us no handle on it, so a
// game can show after its launch was cancelled or failed, even after the job's end. Each
// request is owed a game until a launch finds the game (answer_owed_requests), a kill
// of the game's image ends one (the oldest request owed that was made before the kill
// counts as answered; a game counts once, however many kills reach it) or its limit has
// passed. Once the job gives its games up (end_owed_games_when_they_show), a thread of
// the watch's own looks for the game every poll while a request is owed, and ends each
// game that shows. The watch stops when a launch is about to ask Steam again
// (stop_ending_games): from then on a game that shows may be that launch's own, which
// cannot be told from a late one of an earlier request (nor does it need to be: Steam
// starts one game of an app, and either is a game the new launch asked for). A kill by
// anyone else that ends a game still answers a request; the watch never ends a game
// between stop_ending_games and the next end_owed_games_when_they_show.
//
// A game the user starts by hand while a request is owed is ended as that request's game,
// once per request: the two cannot be told apart, and with Steam starting one game of an
// app, a start by hand then is most likely Steam's answer anyway. A game a launch found
// answers every request owed, so a game started by hand after the job's own game has
// ended (a crash, the user quitting it) is left alone. The watch lives as long as this object (the
// job state: the program); a game that comes after the program has ended is not looked
// for.
//
// No call waits for a kill that another caller runs: kills run without the watch's lock
// and answer requests once they are done. The watch's own kill only signals the game.
class LateGameWatch {
public:
    // The watch writes its debug lines to `log` and looks for a late game every `poll`.
    LateGameWatch(std::string game_image, const DebugLog& log, std::chrono::milliseconds poll)
        : image_(std::move(game_image)), log_(log), poll_(poll) {}
    LateGameWatch(const LateGameWatch&) = delete;
    LateGameWatch& operator=(const LateGameWatch&) = delete;

    // A launch is about to ask Steam for a game: the watch ends no game from now on, until
    // the next end_owed_games_when_they_show. Blocks only while the watch's thread reads
    // the process table and signals a game it found (it never waits for that game to go).
    void stop_ending_games();

    // A launch has just asked Steam for a game, which may show until `limit` from now.
    void add_request(std::chrono::milliseconds limit);

    // A launch has found its game: every request owed is answered, whatever becomes of
    // that game. Steam starts one game of an app, so the game that shows is the answer to
    // the earlier requests it still owed as well.
    void answer_owed_requests();

    // Ends every process of the game's image and what it started (the job's kill of the
    // game): each game it ended answers the oldest request still owed that was made before
    // the kill began, with a debug line "<who>: cerrado el CS2 pedido a Steam hace <ms>ms".
    // A game answers once: one still dying from an earlier kill, or that a kill running at
    // the same time has counted, answers nothing more. Blocks on the kill, which waits for
    // the games to go as long as `wait` allows.
    void end_games(std::string_view who, platform::KillWait wait = {});

    // The job holds no game now: a game still owed is ended when it shows, until its
    // request's limit has passed or the next stop_ending_games; the watch's thread looks
    // at once. Debug lines say what the watch does. Never blocks on a kill.
    void end_owed_games_when_they_show();

    // How many requests are owed a game, their limits not passed.
    std::size_t requests_owed();

private:
    struct Request {
        std::uint64_t number;  // in the order asked, from 1
        std::chrono::steady_clock::time_point asked;
        std::chrono::steady_clock::time_point until;
    };

    void watch(std::stop_token stop);
    // Forgets the requests whose limit has passed; the watch says so when it looked for them.
    void drop_expired_locked();
    // The games a kill that began once `made_before` requests had been asked signalled
    // answer as many of those requests, oldest first; a game counted before answers none.
    void answer_locked(const std::vector<platform::ProcessIdentity>& signalled, std::uint64_t made_before,
                       std::string_view who);

    const std::string image_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Request> owed_;
    std::uint64_t requests_made_ = 0;
    // Every game a kill has counted; a few a job, and a pid with its start time never
    // comes back.
    std::set<platform::ProcessIdentity> games_counted_;
    bool watching_ = false;
    bool looking_ = false;  // the watch's thread reads the process table or signals, without the lock
    const DebugLog log_;
    const std::chrono::milliseconds poll_;
    // Started at the first end_owed_games_when_they_show with a request to watch; last, so
    // that it stops first.
    std::jthread thread_;
};

}  // namespace reelvane::game
