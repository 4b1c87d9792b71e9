/*
 * Checks that native_image_name maps Windows image names to Linux executable names, keeping a name
 * without .exe as it is, and that app_resource_dir names the folder holding this test binary.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

using reelvane::platform::native_image_name;

TEST(NativeImageName, MapsWindowsImagesToLinuxExecutables) {
    const std::pair<const char*, const char*> cases[] = {
        {"cs2.exe", "cs2"},
        {"obs64.exe", "obs"},
        {"overdeck.exe", "overdeck"},
        {"ffmpeg.exe", "ffmpeg"},
        {"tickscribe.exe", "tickscribe"},
        {"cs2", "cs2"},
    };
    // Streaming the input name labels each failure with the case that broke.
    for (auto [windows, linux_name] : cases) EXPECT_EQ(native_image_name(windows), linux_name) << windows;
}

TEST(Folders, ResourceFolderHoldsThisExecutable) {
    auto dir = reelvane::platform::app_resource_dir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(std::filesystem::exists(*dir / "platform_test"));
}
