/*
 * Runs recording methods through the dispatcher of an App on the in-memory shell, with each folder
 * the App or the environment uses kept inside one scratch folder. SetUp must run before any call.
 * It makes the folders and points the environment at them. After that, a test drives the App
 * through `call` and checks its `config.json` with `write_config` and `config`.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "obs/obs_state.h"
#include "own_image_names.h"
#include "scratch_dir.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "webview/memory_shell.h"

namespace reelvane::testing_support {

// Recording methods called through the dispatcher of an App on the in-memory shell, with
// the resource folder and the home folder in a scratch folder.
class RecordingMethods : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(temp_);
        std::filesystem::create_directories(resources_);
        // HOME is redirected and XDG_CONFIG_HOME removed, so code that reads these variables sees
        // the scratch home rather than the real user's folders.
        ASSERT_EQ(::setenv("HOME", home_.c_str(), 1), 0);
        ASSERT_EQ(::unsetenv("XDG_CONFIG_HOME"), 0);
    }

    nlohmann::json call(std::string_view method, const nlohmann::json& payload = nullptr) {
        auto reply = run_recording_method(app_, app_.obs_state(), method, payload);
        EXPECT_TRUE(reply) << method << ": " << reply.error();
        // A failed reply records a non-fatal failure with its error text and yields a null JSON,
        // so the test goes on to its later checks.
        return reply ? *reply : nlohmann::json();
    }
    void write_config(const nlohmann::json& document) { write_file(resources_ / "config.json", document.dump()); }
    nlohmann::json config() { return read_config(resources_); }

    // Declared first because members are initialised in declaration order: the three paths are
    // built from it, and app_ needs shell_, build_ and these paths before it.
    ScratchDir scratch_;
    const std::filesystem::path resources_ = scratch_ / "app";
    const std::filesystem::path home_ = scratch_ / "home";
    const std::filesystem::path temp_ = scratch_ / "tmp";
    webview::MemoryShell shell_{webview::PermissionSet{}};
    BuildSettings build_{.image_names = testing_support::own_image_names()};
    App app_{shell_, build_, App::Folders{resources_, temp_}};
};

}  // namespace reelvane::testing_support
