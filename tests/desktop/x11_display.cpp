/*
 * Starts a private Xvfb the same way as PrivateDisplay but keeps its display name without touching
 * the environment, and sends close requests to windows on it over xcb. request_close opens a fresh
 * connection on each call, so no connection is kept between calls.
 */
#include "x11_display.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>

using reelvane::platform::ChildProcess;
using reelvane::platform::Stdio;

std::unique_ptr<PrivateDesktop> PrivateDesktop::start() {
    auto desktop = std::unique_ptr<PrivateDesktop>(new PrivateDesktop());
    auto server = ChildProcess::spawn({.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24",
                                                "-nolisten", "tcp", "-noreset"},
                                       .out = Stdio::Pipe});
    if (!server) return nullptr;
    desktop->server_ = std::move(*server);
    std::string number;
    char c;
    while (::read(desktop->server_->stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) return nullptr;
    desktop->display_ = ":" + number;
    return desktop;
}

PrivateDesktop::~PrivateDesktop() = default;

void PrivateDesktop::request_close(unsigned window) {
    xcb_connection_t* xcb = xcb_connect(display_.c_str(), nullptr);
    // only_if_exists is 0, so each name is interned even when the server lacks it; a missing reply
    // gives XCB_ATOM_NONE.
    auto atom = [xcb](const char* name) {
        auto reply = xcb_intern_atom_reply(xcb, xcb_intern_atom(xcb, 0, std::strlen(name), name), nullptr);
        xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
        free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Propagation is off and the event mask is empty, so the event goes straight to the window's
    // owner as a window manager's WM_PROTOCOLS message. The flush sends it before the disconnect.
    xcb_send_event(xcb, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(xcb);
    xcb_disconnect(xcb);
}
