#pragma once

#include <memory>
#include <string>

#include "platform/process.h"

// A private X server (Xvfb) for one test, so its windows and screenshots are its own.
// It has no window manager: tests read what the program asks of one (maximizing, no
// decorations) from the window's properties.
class PrivateDesktop {
public:
    static std::unique_ptr<PrivateDesktop> start();
    ~PrivateDesktop();
    const std::string& display() const { return display_; }

    // Asks a window to close as the window manager's close button does (WM_DELETE_WINDOW).
    void request_close(unsigned window);

private:
    std::string display_;
    std::unique_ptr<reelvane::platform::ChildProcess> server_;
};
