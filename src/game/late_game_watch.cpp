#include "game/late_game_watch.h"

#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/process.h"

namespace reelvane::game {

using namespace std::chrono;

namespace {

long long milliseconds_since(steady_clock::time_point start) {
    return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

}  // namespace

void LateGameWatch::hand_off() {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    if (watching_)
        log_.write(
            fmt::format("late_cs2_watch: un nuevo lanzamiento pide CS2 a Steam; se deja de vigilar ({} "
                        "pedido(s) sin CS2)",
                        owed_.size()));
    watching_ = false;
    wake_.notify_all();
}

void LateGameWatch::asked(const DebugLog& log, milliseconds limit, milliseconds poll) {
    std::lock_guard lock(mutex_);
    const auto now = steady_clock::now();
    owed_.push_back({now, now + limit});
    log_ = log;
    poll_ = poll;
}

void LateGameWatch::end_games(std::string_view who) {
    std::lock_guard lock(mutex_);
    end_games_locked(who);
}

void LateGameWatch::give_up() {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    if (owed_.empty()) return;
    if (platform::is_process_running(image_)) end_games_locked("late_cs2_watch");
    if (owed_.empty() || watching_) return;
    const auto last = std::ranges::max(owed_, {}, &Request::until).until;
    log_.write(
        fmt::format("late_cs2_watch: se vigila {}ms más por si Steam aún trae el CS2 pedido ({} pedido(s) "
                    "sin CS2)",
                    duration_cast<milliseconds>(last - steady_clock::now()).count(), owed_.size()));
    watching_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    wake_.notify_all();
}

std::size_t LateGameWatch::owed() {
    std::lock_guard lock(mutex_);
    drop_expired_locked();
    return owed_.size();
}

void LateGameWatch::watch(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "late-game-watch");
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!watching_) {
            wake_.wait(lock, stop, [&] { return watching_; });
            continue;
        }
        drop_expired_locked();
        if (!owed_.empty() && platform::is_process_running(image_)) {
            end_games_locked("late_cs2_watch");
            if (owed_.empty()) log_.write("late_cs2_watch: ningún pedido a Steam queda sin CS2; fin de la vigilancia");
        }
        if (owed_.empty()) {
            watching_ = false;
            continue;
        }
        const auto next = std::min(steady_clock::now() + poll_, std::ranges::min(owed_, {}, &Request::until).until);
        wake_.wait_until(lock, stop, next, [&] { return !watching_; });
    }
}

void LateGameWatch::drop_expired_locked() {
    const auto now = steady_clock::now();
    for (auto it = owed_.begin(); it != owed_.end();) {
        if (it->until > now) {
            ++it;
            continue;
        }
        if (watching_)
            log_.write(fmt::format("late_cs2_watch: Steam no trajo el CS2 pedido hace {}ms; se deja de esperarlo",
                                   milliseconds_since(it->asked)));
        it = owed_.erase(it);
    }
    if (owed_.empty()) watching_ = false;
}

void LateGameWatch::end_games_locked(std::string_view who) {
    const std::size_t ended = platform::kill_process_tree(image_);
    drop_expired_locked();
    const std::size_t answered = std::min(ended, owed_.size());
    if (answered == 0) return;
    log_.write(
        fmt::format("{}: cerrado el CS2 pedido a Steam hace {}ms", who, milliseconds_since(owed_.front().asked)));
    owed_.erase(owed_.begin(), owed_.begin() + static_cast<std::ptrdiff_t>(answered));
}

}  // namespace reelvane::game
