/*
 * Checks for the game's process by image name and ends it through the late-game watch.
 * wait_previous_cs2_exit polls until an earlier game is gone and keeps ending it, and kill_cs2
 * ends it once, waiting as the children's kill wait allows.
 */
#include "game/game_processes.h"

#include <thread>

#include <fmt/format.h>

#include "platform/process.h"

namespace reelvane::game {

bool process_running(std::string_view image) { return platform::is_process_running(image); }

void wait_previous_cs2_exit(const DebugLog& log, GameChildren& children, const std::atomic<bool>& cancel,
                            const ExitWaitOptions& options) {
    if (!process_running(children.game_image)) return;
    for (int poll = 0; poll < options.polls; ++poll) {
        if (cancel.load()) {
            log.write(fmt::format("prepare: cancelado tras ~{}ms de espera al CS2 previo, que sigue vivo",
                                  poll * options.pause.count()));
            return;
        }
        // With the defaults (kill_every 4, pause 500 ms), games are ended at about 0, 2, 4, ...
        // seconds; a limit of 0 only signals them.
        if (options.kill_every > 0 && poll % options.kill_every == 0)
            children.late_games.end_games("prepare", {.limit = std::chrono::milliseconds(0)});
        std::this_thread::sleep_for(options.pause);
        if (!process_running(children.game_image)) {
            // The pause comes before the check, so a game gone after the first pause reports ~500
            // ms.
            log.write(fmt::format("prepare: CS2 previo cerrado tras ~{}ms", (poll + 1) * options.pause.count()));
            return;
        }
    }
    log.write(fmt::format("prepare: ADVERTENCIA — cs2.exe sigue vivo tras {}s de taskkill; no se lanzará un segundo",
                          options.polls * options.pause.count() / 1000));
}

void kill_cs2(GameChildren& children) { children.late_games.end_games("kill_cs2", children.kill_wait()); }

}  // namespace reelvane::game
