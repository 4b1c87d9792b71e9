#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

// A private X server (Xvfb) for one test, so its windows and screenshots are its own.
// It has no window manager: tests read what the program asks of one (maximizing, no
// decorations) from the window's properties. While it lives, the environment's DISPLAY
// names it, so that X clients and started programs use it; the old value comes back when
// it ends.
class PrivateDisplay {
public:
    // `screen` as Xvfb's -screen takes it (width x height x depth).
    static std::unique_ptr<PrivateDisplay> start(const std::string& screen = "1920x1080x24");
    ~PrivateDisplay();
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::optional<std::string> saved_display_;
    std::unique_ptr<reelvane::platform::ChildProcess> server_;
};
