// The foreground step on a private X server: the result is read from the server itself.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "game_fixture.h"
#include "platform/window_front.h"
#include "private_display.h"

using namespace std::chrono_literals;
using namespace reelvane;
using namespace reelvane::game;
using namespace reelvane::testing_support;

namespace {

// The test's own view of the display.
class XView {
public:
    // Connects to the named display and takes the first screen's root window, under which create()
    // puts its windows and in which top() looks for the topmost one; a failed connection is
    // reported only through ok().
    explicit XView(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~XView() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }

    // Creates an 800x600 input-output window at the root's origin with the screen's root visual,
    // sets its WM_NAME to `title` as 8-bit STRING data, and maps it; the requests go out at the
    // connection's next flush or round trip.
    xcb_window_t create(const std::string& title) {
        xcb_window_t window = xcb_generate_id(c_);
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 800, 600, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(title.size()), title.data());
        xcb_map_window(c_, window);
        return window;
    }
    // Stack mode ABOVE with no sibling given puts the window above all its siblings under the
    // root.
    void raise(xcb_window_t window) {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    // With revert mode POINTER_ROOT the focus falls back to the pointer root if `window` later
    // becomes unviewable.
    void focus(xcb_window_t window) { xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME); }
    void unmap(xcb_window_t window) { xcb_unmap_window(c_, window); }

    // The topmost mapped child of the root window.
    xcb_window_t top() {
        // The X server lists a window's children bottom-most first, so the scan runs from the last
        // child down and stops at the first viewable one; a root with no viewable child yields
        // XCB_WINDOW_NONE.
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        xcb_window_t found = XCB_WINDOW_NONE;
        auto* children = xcb_query_tree_children(tree);
        for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && found == XCB_WINDOW_NONE; --i)
            if (viewable(children[i])) found = children[i];
        // The children array lives inside the reply, so it is read before the reply is freed.
        std::free(tree);
        return found;
    }
    xcb_window_t focused() {
        auto* reply = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        // A failed query gives a null reply, which reads as no focus.
        xcb_window_t window = reply ? reply->focus : xcb_window_t{XCB_WINDOW_NONE};
        std::free(reply);
        return window;
    }
    bool viewable(xcb_window_t window) {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        // VIEWABLE needs the window and all its ancestors mapped, so an unmapped (minimized)
        // window or a failed query counts as not viewable.
        bool out = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return out;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
};

class Foreground : public GameFixture {
protected:
    void SetUp() override {
        GameFixture::SetUp();
        display_ = PrivateDisplay::start();
        ASSERT_TRUE(display_) << "Xvfb did not start";
    }

    std::unique_ptr<PrivateDisplay> display_;
};

TEST_F(Foreground, TheGameWindowIsMappedRaisedAndFocused) {
    auto child = game_.start(options_.console_port);
    // Both events are waited for: "window" carries the game window's id as decimal text, and
    // "listening" means the console port is open for the session below.
    ASSERT_TRUE(eventually([&] { return !game_.events("window").empty() && !game_.events("listening").empty(); }));
    const auto game_window = static_cast<xcb_window_t>(std::stoul(game_.events("window")[0]));
    auto session = TelnetSession::connect(options_.console_port, options_.console);
    ASSERT_TRUE(session) << session.error();

    XView view(display_->name());
    ASSERT_TRUE(view.ok());
    // The test's own window is raised and focused and the game's is unmapped, so the foreground
    // step has to map, raise and focus the game window itself.
    const xcb_window_t other = view.create("Terminal");
    view.raise(other);
    view.focus(other);
    view.unmap(game_window);  // as a minimized window
    // The view's requests take effect only once the server has handled them, so the starting state
    // is polled for rather than read once.
    ASSERT_TRUE(eventually([&] { return view.top() == other && view.focused() == other; }));
    ASSERT_FALSE(view.viewable(game_window));

    // The results are read straight after the call with no wait, so the window's new state must
    // already be on the server when it returns.
    bring_cs2_to_front(control(), **session);
    EXPECT_TRUE(view.viewable(game_window));
    EXPECT_EQ(view.top(), game_window);
    EXPECT_EQ(view.focused(), game_window);
    const std::string log = debug_text();
    EXPECT_NE(log.find("prepare: CS2 listo, trayendo ventana al frente\n"), std::string::npos);
    EXPECT_NE(log.find("prepare: tras foreground, telnet vivo=true\n"), std::string::npos);
}

TEST_F(Foreground, WithoutAGameWindowNothingChanges) {
    XView view(display_->name());
    ASSERT_TRUE(view.ok());
    // A title that only shares words with a game's title, which must not count as the game window.
    const xcb_window_t first = view.create("Counter-Strike 1.6 notes");
    const xcb_window_t second = view.create("Browser");
    view.raise(second);
    view.focus(first);
    ASSERT_TRUE(eventually([&] { return view.top() == second && view.focused() == first; }));
    // With no matching window the call returns false and leaves the stacking order and the focus
    // set above untouched.
    EXPECT_FALSE(platform::bring_window_to_front(kGameWindowTitle));
    EXPECT_EQ(view.top(), second);
    EXPECT_EQ(view.focused(), first);
}

}  // namespace
