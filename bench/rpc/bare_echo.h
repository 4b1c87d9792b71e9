#pragma once

#include <functional>
#include <string>

namespace reelvane::bench {

// The floor a WebKitGTK page call can reach: one window whose page posts each request to
// the script message handler "echo", which evaluates it straight back into the page as
// `window.__bareEcho(<request>)`, on the main thread, with no other work. Runs a GTK main
// loop (GTK must be initialised) until `finished()` turns true; it is asked every 20 ms.
void run_bare_echo(const std::string& url, const std::function<bool()>& finished);

}  // namespace reelvane::bench
