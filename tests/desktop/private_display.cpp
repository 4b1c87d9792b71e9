/*
 * Starts Xvfb with -displayfd so that the server picks a free display number itself and writes it
 * to the piped stdout. start then points this process's DISPLAY at that display, and the
 * destructor puts the earlier value back or unsets it.
 */
#include "private_display.h"

#include <unistd.h>

#include <cstdlib>

using reelvane::platform::ChildProcess;
using reelvane::platform::Stdio;

std::unique_ptr<PrivateDisplay> PrivateDisplay::start(const std::string& screen) {
    auto display = std::make_unique<PrivateDisplay>();
    auto server = ChildProcess::spawn(
        {.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
         .out = Stdio::Pipe});
    if (!server) return nullptr;
    display->server_ = std::move(*server);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    char c;
    while (::read(display->server_->stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) return nullptr;
    display->name_ = ":" + number;
    if (const char* old = std::getenv("DISPLAY")) display->saved_display_ = old;
    ::setenv("DISPLAY", display->name_.c_str(), 1);
    return display;
}

PrivateDisplay::~PrivateDisplay() {
    // An empty name means start returned before setenv, so DISPLAY was never changed.
    if (name_.empty()) return;
    if (saved_display_)
        ::setenv("DISPLAY", saved_display_->c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}
