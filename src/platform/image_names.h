#pragma once

#include <string>

namespace reelvane::platform {

// The image names of the programs that the program starts, looks for and ends by name,
// in their Windows form (native_image_name gives this platform's). They also name the
// files that are started: the game's and OBS's executables and the HUD program. The
// defaults are the product's; a build or a test whose stand-ins run under names of
// their own never touches a game, OBS or HUD program that someone else started.
struct ImageNames {
    std::string game = "cs2.exe";
    std::string obs = "obs64.exe";
    std::string hud = "overdeck.exe";
};

}  // namespace reelvane::platform
