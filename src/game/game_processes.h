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

// The HUD program a job started. Replacing or emptying the slot reaps a child that has
// ended; the program itself is ended by image name. The game has no slot: Steam starts it
// (platform::game_start_command), so it is found and ended by its image name only, and
// the requests for it that Steam has not answered yet are kept in `late_games`, which
// writes its debug lines to `watch_log` and looks for a late game every `watch_poll`.
struct GameChildren {
    GameChildren(const platform::ImageNames& names, const DebugLog& watch_log, std::chrono::milliseconds watch_poll)
        : game_image(names.game),
          hud_image(names.hud),
          steam_image(names.steam),
          late_games(game_image, watch_log, watch_poll) {}

    // The image names the game and the HUD program run under, found and ended by; the
    // HUD program is started from a file of its name. The Steam client's is only looked
    // for.
    const std::string game_image;
    const std::string hud_image;
    const std::string steam_image;
    Locked<std::unique_ptr<platform::ChildProcess>> hud_process;
    LateGameWatch late_games;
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
// started; a game ended answers a request that Steam owed (see LateGameWatch).
void kill_cs2(GameChildren& children);

}  // namespace reelvane::game
