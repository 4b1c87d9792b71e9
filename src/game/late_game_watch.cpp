/*
 * Keeps a deque of requests owed a game, in the order asked, and settles them in three ways: a
 * launch that found its game clears them all, a kill by end_games or by the watch's thread answers
 * the oldest ones made before it began, and drop_expired_locked forgets those past their limit.
 * All state sits under mutex_, but the kill and the process-table look run outside it.
 * requests_made_ is read before each kill, so a request added during the kill stays owed. The
 * thread starts at the first end_owed_games_when_they_show and sleeps on wake_ whenever watching_
 * is false; stop_ending_games forces that and then waits out any look in progress.
 */
#include "game/late_game_watch.h"

#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/process.h"

namespace reelvane::game {

using namespace std::chrono;

namespace {

// Whole milliseconds elapsed on the steady clock, used for the ages of requests in the debug
// lines.
long long milliseconds_since(steady_clock::time_point start) {
    return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

}  // namespace

// Expired requests are dropped first, so the count in the line matches what is still owed; the
// line is written only while the watch is on, so repeated calls stay silent.
void LateGameWatch::stop_ending_games() {
    std::unique_lock lock(mutex_);
    drop_expired_locked();
    if (watching_)
        log_.write(
            fmt::format("late_cs2_watch: un nuevo lanzamiento pide CS2 a Steam; se deja de vigilar ({} "
                        "pedido(s) sin CS2)",
                        owed_.size()));
    watching_ = false;
    // Cuts short the thread's wait until its next poll, so it sees watching_ false and falls back
    // to its idle wait.
    wake_.notify_all();
    // A look that began before this call may find the new launch's game: it ends before
    // the launch asks Steam.
    wake_.wait(lock, [&] { return !looking_; });
}

void LateGameWatch::add_request(milliseconds limit) {
    std::lock_guard lock(mutex_);
    const auto now = steady_clock::now();
    // Numbers start at 1 because the counter is raised before use, and pushing to the back keeps
    // owed_ in number order, which answer_locked relies on; a zero limit gives a request that the
    // next drop_expired_locked forgets.
    owed_.push_back({++requests_made_, now, now + limit});
}

// watching_ is left as it is: a running thread finds owed_ empty at its next pass and turns the
// watch off there.
void LateGameWatch::answer_owed_requests() {
    std::lock_guard lock(mutex_);
    owed_.clear();
}

void LateGameWatch::end_games(std::string_view who, platform::KillWait wait) {
    std::uint64_t made_before = 0;
    {
        std::lock_guard lock(mutex_);
        // Read before the kill, so only requests already made when it began can count as answered
        // by it.
        made_before = requests_made_;
    }
    // The kill runs without the lock, so other callers and the watch's thread are not held while
    // it waits for the games to go.
    const auto signalled = platform::kill_process_tree(image_, wait);
    std::lock_guard lock(mutex_);
    answer_locked(signalled, made_before, who);
}

void LateGameWatch::end_owed_games_when_they_show() {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    // Nothing to do when nothing is owed; an already running watch is not restarted, so the line
    // below is written once per watch.
    if (owed_.empty() || watching_) return;
    // The latest limit among owed requests bounds how long the watch may run, e.g. limits 3000ms
    // and 8000ms ahead log 8000ms.
    const auto last = std::ranges::max(owed_, {}, &Request::until).until;
    log_.write(
        fmt::format("late_cs2_watch: se vigila {}ms más por si Steam aún trae el CS2 pedido ({} pedido(s) "
                    "sin CS2)",
                    duration_cast<milliseconds>(last - steady_clock::now()).count(), owed_.size()));
    watching_ = true;
    // The thread is created once and kept; later calls only set watching_ and wake it.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    wake_.notify_all();
}

std::size_t LateGameWatch::requests_owed() {
    std::lock_guard lock(mutex_);
    // Expired requests are dropped first, so the count covers only limits not yet passed.
    drop_expired_locked();
    return owed_.size();
}

void LateGameWatch::watch(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "late-game-watch");
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!watching_) {
            // Idle: sleeps until watching_ is set or a stop is requested, then checks again from
            // the top.
            wake_.wait(lock, stop, [&] { return watching_; });
            continue;
        }
        drop_expired_locked();
        // An empty deque has already set watching_ false in drop_expired_locked, so the next pass
        // goes idle.
        if (owed_.empty()) continue;
        // The look and the kill run without the lock; the kill only signals the game (the
        // next launch waits for it to go), so that stop_ending_games, which waits for the
        // look, is not held by a game that outlives its kill.
        const std::uint64_t made_before = requests_made_;
        looking_ = true;
        lock.unlock();
        // When the image is not running, nothing is signalled and the empty list answers nothing.
        const auto signalled = platform::is_process_running(image_)
                                   ? platform::kill_process_tree(image_, {.limit = milliseconds(0)})
                                   : std::vector<platform::ProcessIdentity>{};
        lock.lock();
        looking_ = false;
        // Releases stop_ending_games, which waits for looking_ to fall.
        wake_.notify_all();
        if (!signalled.empty()) {
            answer_locked(signalled, made_before, "late_cs2_watch");
            if (owed_.empty()) log_.write("late_cs2_watch: ningún pedido a Steam queda sin CS2; fin de la vigilancia");
        }
        if (owed_.empty()) {
            watching_ = false;
            continue;
        }
        // Sleeps until the next poll or the earliest limit, whichever comes first, e.g. a 500ms
        // poll and a limit 200ms away wait 200ms, so that request is dropped on time;
        // stop_ending_games cuts the wait short.
        const auto next = std::min(steady_clock::now() + poll_, std::ranges::min(owed_, {}, &Request::until).until);
        wake_.wait_until(lock, stop, next, [&] { return !watching_; });
    }
}

void LateGameWatch::drop_expired_locked() {
    const auto now = steady_clock::now();
    for (auto it = owed_.begin(); it != owed_.end();) {
        // A request whose limit equals now already counts as expired.
        if (it->until > now) {
            ++it;
            continue;
        }
        if (watching_)
            log_.write(fmt::format("late_cs2_watch: Steam no trajo el CS2 pedido hace {}ms; se deja de esperarlo",
                                   milliseconds_since(it->asked)));
        it = owed_.erase(it);
    }
    // With nothing owed the watch ends; the thread then goes idle at its next pass.
    if (owed_.empty()) watching_ = false;
}

void LateGameWatch::answer_locked(const std::vector<platform::ProcessIdentity>& signalled, std::uint64_t made_before,
                                  std::string_view who) {
    std::size_t ended = 0;
    for (const auto& game : signalled)
        if (games_counted_.insert(game).second) ++ended;
    drop_expired_locked();
    // The requests are kept in the order asked: those made before the kill come first.
    const auto made_later = std::ranges::find_if(owed_, [&](const Request& r) { return r.number > made_before; });
    // The answered count is the smaller of new games and requests made before the kill, e.g. owed
    // numbers 3, 4 and 7 with made_before 5: two games answer 3 and 4, one game answers only 3.
    const auto answered = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(ended), made_later - owed_.begin());
    if (answered == 0) return;
    log_.write(
        fmt::format("{}: cerrado el CS2 pedido a Steam hace {}ms", who, milliseconds_since(owed_.front().asked)));
    owed_.erase(owed_.begin(), owed_.begin() + answered);
}

}  // namespace reelvane::game
