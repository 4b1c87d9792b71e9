// A main window already on screen when the shell starts (the launcher's): the first "main"
// window takes it over, and it never outlives the shell's loop untaken.
#include <gtest/gtest.h>

#include "page_probe.h"
#include "webview/gtk_shell.h"
#include "webview/gtk_window.h"

namespace reelvane::webview {
namespace {

using namespace std::chrono_literals;

WindowConfig config_for(const char* label) {
    auto config = window_config_from_json(nlohmann::json::parse(fmt::format(
        R"({{"label": "{}", "title": "Reelvane", "width": 640, "height": 400, "minWidth": 320,
            "minHeight": 200, "decorations": false, "backgroundColor": "#18181B"}})",
        label)));
    EXPECT_TRUE(config) << config.error();
    return *config;
}

// A window put on screen as the launcher does it; `gone` turns true once it is destroyed.
GtkWindow* prepared_window(bool& gone) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    apply_window_config(window, config_for("main"), *parse_color("#18181B"));
    g_object_weak_ref(
        G_OBJECT(window), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &gone);
    return window;
}

class PreparedWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    }
};

TEST_F(PreparedWindow, FirstMainWindowTakesItAndLoadsItsPage) {
    bool gone = false;
    GtkWindow* prepared = prepared_window(gone);
    auto shell = create_gtk_shell({.permissions = PermissionSet{"reelvane.example"}, .prepared_main_window = prepared});
    ASSERT_TRUE(shell) << shell.error();
    testing::PageProbe probe(**shell);
    std::jthread worker;
    bool taken = false;
    auto result = (*shell)->run([&]() -> std::expected<void, std::string> {
        if (auto created = (*shell)->create_window(config_for("main"), {}); !created) return created;
        // The same window, now holding the webview, and no second one.
        GList* toplevels = gtk_window_list_toplevels();
        taken = g_list_length(toplevels) == 1 && toplevels->data == prepared &&
                gtk_bin_get_child(GTK_BIN(prepared)) != nullptr;
        g_list_free(toplevels);
        worker = std::jthread([&] {
            EXPECT_TRUE(probe.wait_loaded("main", "reelvane://localhost/index.html", 20s));
            EXPECT_EQ(probe.read("main", "window.__REELVANE__.window.label"), "main");
            (void)(*shell)->close_window("main");
        });
        return {};
    });
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(gone);
}

TEST_F(PreparedWindow, UntakenItIsDestroyedWhenTheLoopEnds) {
    struct Case {
        const char* name;
        bool setup_fails;
    };
    for (const Case& c : {Case{"set-up builds another window", false}, Case{"set-up fails", true}}) {
        SCOPED_TRACE(c.name);
        bool gone = false;
        GtkWindow* prepared = prepared_window(gone);
        auto shell =
            create_gtk_shell({.permissions = PermissionSet{"reelvane.example"}, .prepared_main_window = prepared});
        ASSERT_TRUE(shell) << shell.error();
        bool other_is_new = false;
        auto result = (*shell)->run([&]() -> std::expected<void, std::string> {
            if (c.setup_fails) return std::unexpected("set-up failed");
            if (auto created = (*shell)->create_window(config_for("other"), {}); !created) return created;
            GList* toplevels = gtk_window_list_toplevels();
            other_is_new = g_list_length(toplevels) == 2;
            g_list_free(toplevels);
            return (*shell)->close_window("other");
        });
        EXPECT_EQ(result.has_value(), !c.setup_fails);
        EXPECT_EQ(other_is_new, !c.setup_fails);
        EXPECT_TRUE(gone);
    }
}

}  // namespace
}  // namespace reelvane::webview
