#include "platform/video_encoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gpu.h"

TEST(VideoEncoderTest, ObsAndFfmpegNamesOfEachKind) {
    struct Case {
        const char* kind;
        const char* obs_id;
        const char* ffmpeg_name;
    };
    for (const Case& c : std::vector<Case>{{"nvenc", "ffmpeg_nvenc", "h264_nvenc"},
                                           {"amf", "ffmpeg_vaapi", "h264_vaapi"},
                                           {"x264", "obs_x264", "libx264"},
                                           {"AMF", "obs_x264", "libx264"}}) {
        auto names = reelvane::platform::video_encoder(c.kind);
        EXPECT_EQ(names.obs_id, c.obs_id) << c.kind;
        EXPECT_EQ(names.ffmpeg_name, c.ffmpeg_name) << c.kind;
    }
}

// NVIDIA's encoder library is looked for where the libraries of this build's processor
// are: among the folders searched is the one this process's own C library came from.
TEST(VideoEncoderTest, EncoderLibrariesAreLookedForInTheBuildsOwnLibraryFolder) {
    std::ifstream maps("/proc/self/maps");
    std::filesystem::path libc_folder;
    for (std::string line; libc_folder.empty() && std::getline(maps, line);)
        if (const auto slash = line.find('/'); slash != std::string::npos && line.ends_with("/libc.so.6"))
            libc_folder = std::filesystem::path(line.substr(slash)).parent_path();
    ASSERT_FALSE(libc_folder.empty());
    const auto folders = reelvane::platform::encoder_library_folders();
    std::error_code ec;
    EXPECT_TRUE(std::ranges::any_of(folders, [&](const auto& f) {
        return std::filesystem::equivalent(f, libc_folder, ec);
    })) << libc_folder;
    // Debian's NVIDIA packages put the library in a folder of the multiarch one.
    EXPECT_NE(std::ranges::find(folders, "/usr/lib" / libc_folder.filename() / "nvidia/current"), folders.end());
}
