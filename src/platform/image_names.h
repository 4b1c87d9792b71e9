#pragma once

#include <string>

namespace reelvane::platform {

// The image names of the programs that the program looks for and ends by name, in their
// Windows form (native_image_name gives this platform's). OBS and the HUD program are
// started from files of these names; the game's executable lies where the game's
// installation puts it, and the game runs under its name; the Steam client is only
// looked for (the launch's debug lines say whether it runs). The defaults are the
// product's; a build or a test whose stand-ins run under names of their own never
// touches, nor reports on, a game, OBS, HUD program or Steam client that someone else
// started.
struct ImageNames {
    std::string game = "cs2.exe";
    std::string obs = "obs64.exe";
    std::string hud = "overdeck.exe";
    std::string steam = "steam.exe";  // here "steam", the client's own executable
};

}  // namespace reelvane::platform
