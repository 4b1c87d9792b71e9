#pragma once

#include <string_view>

namespace reelvane::platform {

// Brings the first top-level window whose title contains `title_part` to the front and
// gives it the keyboard focus. Blocks for the few round trips to the window system;
// answers whether a window was found. Never fails otherwise.
//
// Windows: a PowerShell script written to a private temporary folder and run hidden
// ("powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -File <script>",
// waited for, its output and exit code ignored). The script sets
// $ErrorActionPreference = "SilentlyContinue", compiles inline a type importing
// EnumWindows, GetWindowText, ShowWindow, SetForegroundWindow, BringWindowToTop,
// GetWindowThreadProcessId and AttachThreadInput from user32 and GetCurrentThreadId from
// kernel32, walks the top-level windows reading each title into a 256-character buffer,
// stops at the first title that contains the text, and then: ShowWindow(w, 6), 100 ms,
// ShowWindow(w, 9), AttachThreadInput(own thread, window's thread, true),
// BringWindowToTop(w), SetForegroundWindow(w), AttachThreadInput(..., false).
//
// Here: the X11 display of $DISPLAY. The windows are the window manager's client list
// (_NET_CLIENT_LIST) when one runs, else the children of the root window; the title is
// _NET_WM_NAME, else WM_NAME. The window is mapped (which also brings back an iconified
// one), raised, and activated: with an EWMH window manager through a _NET_ACTIVE_WINDOW
// request sent to the root window as a pager would, which the manager honours even under
// focus-stealing prevention; without one by setting the input focus directly.
// No display, or no matching window: false, nothing changed.
bool bring_window_to_front(std::string_view title_part);

}  // namespace reelvane::platform
