/*
 * Finds an X window by part of its title, then raises and activates it over xcb.
 * bring_window_to_front connects, interns the atoms once, walks the candidates from
 * top_level_windows through title_matches, and acts on the first match; the helpers share only the
 * connection and those atoms. xcb buffers requests, so the closing round trip is what makes the
 * server handle them before the connection drops.
 */
#include "platform/window_front.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reelvane::platform {

namespace {

// Lets unique_ptr disconnect; xcb_connect hands back a connection object even on failure, so this
// runs on every return path.
struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// With only_if_exists 0 the server creates the atom when it is unknown, so XCB_ATOM_NONE comes
// back only when no reply arrives.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data());
    ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The bytes of a window property of the given type, or nothing when it is missing.
std::optional<std::string> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    // The length is counted in 32-bit units, so at most 65536 of them, 256 KiB, are fetched; a
    // longer value comes back cut.
    auto cookie = xcb_get_property(c, 0, window, name, type, 0, 1 << 16);
    ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr), &std::free);
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    int length = xcb_get_property_value_length(reply.get());
    return std::string(bytes, static_cast<std::size_t>(length));
}

// The direct children of a window in the server's stacking order, bottom first; empty when the
// query fails.
std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t window) {
    ReplyPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr), &std::free);
    if (!tree) return {};
    auto* first = xcb_query_tree_children(tree.get());
    return {first, first + xcb_query_tree_children_length(tree.get())};
}

struct Atoms {
    xcb_atom_t client_list, wm_name_utf8, utf8_string, active_window, wm_check;
};

// Prefers the UTF-8 _NET_WM_NAME and falls back to the Latin-1 WM_NAME only when the first is
// missing; the match is a case-sensitive byte substring search.
bool title_matches(xcb_connection_t* c, const Atoms& atoms, xcb_window_t window, std::string_view part) {
    auto title = property(c, window, atoms.wm_name_utf8, atoms.utf8_string);
    if (!title) title = property(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    return title && title->find(part) != std::string::npos;
}

// The client windows in the manager's order; without an EWMH manager, the root's children
// and (for a manager that reparents clients into frames) their children.
std::vector<xcb_window_t> top_level_windows(xcb_connection_t* c, const Atoms& atoms, xcb_window_t root) {
    if (auto list = property(c, root, atoms.client_list, XCB_ATOM_WINDOW); list && !list->empty()) {
        // The property holds 32-bit window IDs, so a 12-byte list yields three windows; the
        // division drops any stray bytes.
        std::vector<xcb_window_t> out(list->size() / sizeof(xcb_window_t));
        std::memcpy(out.data(), list->data(), out.size() * sizeof(xcb_window_t));
        return out;
    }
    std::vector<xcb_window_t> out;
    // Only one level below each root child is searched, which reaches clients that a window
    // manager has put into a frame.
    for (xcb_window_t window : children(c, root)) {
        out.push_back(window);
        for (xcb_window_t inner : children(c, window)) out.push_back(inner);
    }
    return out;
}

}  // namespace

bool bring_window_to_front(std::string_view title_part) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    int screen_number = 0;
    Connection connection(xcb_connect(display, &screen_number));
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c)) return false;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Walks the setup's screen list to the screen named by the display string, e.g. screen 1 for
    // ":0.1"; a number past the list leaves rem at 0.
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return false;
    const xcb_window_t root = screens.data->root;

    const Atoms atoms{atom(c, "_NET_CLIENT_LIST"), atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"),
                      atom(c, "_NET_ACTIVE_WINDOW"), atom(c, "_NET_SUPPORTING_WM_CHECK")};
    std::optional<xcb_window_t> found;
    for (xcb_window_t window : top_level_windows(c, atoms, root)) {
        if (title_matches(c, atoms, window, title_part)) {
            found = window;
            break;
        }
    }
    if (!found) return false;

    xcb_map_window(c, *found);
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, *found, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // A _NET_SUPPORTING_WM_CHECK property on the root is taken as the sign that an EWMH window
    // manager runs.
    if (property(c, root, atoms.wm_check, XCB_ATOM_WINDOW)) {
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = *found;
        request.type = atoms.active_window;
        request.data.data32[0] = 2;  // the request comes from a pager, i.e. the user
        request.data.data32[1] = XCB_CURRENT_TIME;
        // The window manager selects substructure redirect on the root, so a client message sent
        // there with these masks reaches it.
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&request));
    } else {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, *found, XCB_CURRENT_TIME);
    }
    // One round trip, so the server has handled the requests before the connection goes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return true;
}

}  // namespace reelvane::platform
