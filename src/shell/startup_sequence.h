#pragma once

#include <string>
#include <vector>

#include "shell/app.h"

namespace reelvane {

// The start-up thread's body: update check, tool provisioning, server choice, the
// "/2d" probe, at least one second of splash page, then the main window's navigation
// to the web application. Blocks for all of it (bounded by the network's time limits);
// never fails and never stops the program. Runs once, on a thread of its own.
void startup_thread(App& app);

// The addresses the probe walks, in order; always ends with the main site. Sends the
// "Connecting to the closest server…" status, pings and may store "last_auto".
std::vector<std::string> server_candidates(App& app);

// The script that sends the main window to `url`, with the address as a JSON string.
std::string navigation_script(const std::string& url);

}  // namespace reelvane
