#include "game/game_processes.h"

#include <thread>

#include <fmt/format.h>

#include "platform/process.h"

namespace reelvane::game {

bool process_running(std::string_view image) { return platform::is_process_running(image); }

void wait_previous_cs2_exit(const DebugLog& log, std::string_view game_image, const ExitWaitOptions& options) {
    if (!process_running(game_image)) return;
    for (int poll = 0; poll < options.polls; ++poll) {
        if (options.kill_every > 0 && poll % options.kill_every == 0) platform::kill_process_tree(game_image);
        std::this_thread::sleep_for(options.pause);
        if (!process_running(game_image)) {
            log.write(fmt::format("prepare: CS2 previo cerrado tras ~{}ms", (poll + 1) * options.pause.count()));
            return;
        }
    }
    log.write(fmt::format("prepare: ADVERTENCIA — cs2.exe sigue vivo tras {}s de taskkill; no se lanzará un segundo",
                          options.polls * options.pause.count() / 1000));
}

void kill_cs2(std::string_view game_image) { platform::kill_process_tree(game_image); }

}  // namespace reelvane::game
