#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "common/locked.h"
#include "game/debug_log.h"
#include "game/late_game_watch.h"
#include "platform/image_names.h"
#include "platform/process.h"

namespace reelvane::game {

// Whether a process with that image name runs ("cs2.exe", "steam.exe"; this platform's
// form of the name is looked for, see platform::native_image_name). Case is ignored, as
// Windows' tasklist does. Blocks on reading the process table; a table that cannot be
// read counts as "not running".
bool process_running(std::string_view image);

// The wait for an earlier game to go: `polls` rounds of `pause`, ending every game
// (cs2.exe in the product) at rounds 0, kill_every, 2 * kill_every, ...
struct ExitWaitOptions {
    int polls = 30;
    int kill_every = 4;
    std::chrono::milliseconds pause = std::chrono::milliseconds(500);
};

// How long the job's kills of the game and the HUD program wait for them to go.
struct KillWaits {
    // Each kill; a game stuck in the kernel is left after this.
    std::chrono::milliseconds each = platform::kKillWaitLimit;
    // Once the job is cancelled, every kill, one already waiting included, waits up to this
    // from the cancel, all of them together: a game slow to die does not hold the cancel.
    std::chrono::milliseconds after_cancel = std::chrono::seconds(1);
};

// The HUD program a job started. Replacing or emptying the slot reaps a child that has
// ended; the program itself is ended by image name. The game has no slot: Steam starts it
// (platform::game_start_command), so it is found and ended by its image name only, and
// the requests for it that Steam has not answered yet are kept in `late_games`, which
// writes its debug lines to `watch_log` and looks for a late game every `watch_poll`.
// The kills of both wait as `kill_waits` says.
struct GameChildren {
    GameChildren(const platform::ImageNames& names, const DebugLog& watch_log, std::chrono::milliseconds watch_poll,
                 KillWaits kill_waits = {})
        : game_image(names.game),
          hud_image(names.hud),
          steam_image(names.steam),
          late_games(game_image, watch_log, watch_poll),
          kill_waits_(kill_waits) {}

    // A cancel: the kills wait kill_waits.after_cancel from now at most, all of them
    // together, those waiting now included.
    void cut_kill_waits() { kills_cut_at_.store(std::chrono::steady_clock::now() + kill_waits_.after_cancel); }
    // No cancel pending (a job starts or ends): each kill waits kill_waits.each.
    void restore_kill_waits() { kills_cut_at_.store(std::chrono::steady_clock::time_point::max()); }
    // The wait of a kill of the game or the HUD program.
    platform::KillWait kill_wait() const { return {.limit = kill_waits_.each, .cut_at = &kills_cut_at_}; }

    // The image names the game and the HUD program run under, found and ended by; the
    // HUD program is started from a file of its name. The Steam client's is only looked
    // for.
    const std::string game_image;
    const std::string hud_image;
    const std::string steam_image;
    Locked<std::unique_ptr<platform::ChildProcess>> hud_process;
    LateGameWatch late_games;

private:
    const KillWaits kill_waits_;
    std::atomic<std::chrono::steady_clock::time_point> kills_cut_at_{std::chrono::steady_clock::time_point::max()};
};

// Returns at once (and logs nothing) when no process of the game's image name runs;
// otherwise ends it (through children.late_games, at rounds 0, kill_every, ...) and polls
// until it is gone ("prepare: CS2 previo cerrado tras ~<ms>ms"), `cancel` is set (a debug
// line) or the polls run out (a warning line; the caller is not told, the launch refuses
// by itself). Never fails. Blocks: pauses and process-table reads on the calling thread,
// up to polls * pause, and up to one pause once `cancel` is set. The kills only signal
// the game; they never wait for it to go, the polls do.
void wait_previous_cs2_exit(const DebugLog& log, GameChildren& children, const std::atomic<bool>& cancel,
                            const ExitWaitOptions& options = {});

// Ends every process of the game's image name (cs2.exe in the product) and what it
// started; a game ended answers a request that Steam owed (see LateGameWatch). Blocks
// until the game has gone, as long as children.kill_wait() allows.
void kill_cs2(GameChildren& children);

}  // namespace reelvane::game
