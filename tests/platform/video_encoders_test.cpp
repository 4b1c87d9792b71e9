#include "platform/video_encoders.h"

#include <gtest/gtest.h>

#include <vector>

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
