#pragma once

#include <unistd.h>

#include <string>

#include "platform/image_names.h"

namespace reelvane::testing_support {

// Image names of this test process's own ("cs2-t<pid>.exe", ...): its stand-ins for the
// game, OBS and the HUD program run under them and the code under test is given them,
// so that no test looks for or ends a program it did not start, be it the user's own
// game, OBS or Steam client or another test run's stand-ins.
inline platform::ImageNames own_image_names() {
    const std::string id = "-t" + std::to_string(::getpid()) + ".exe";
    return {.game = "cs2" + id, .obs = "obs" + id, .hud = "hud" + id, .steam = "steam" + id};
}

}  // namespace reelvane::testing_support
