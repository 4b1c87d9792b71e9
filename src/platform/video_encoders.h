#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gpu.h"

namespace reelvane::platform {

// The program's H.264 encoder kinds, "nvenc" (NVIDIA), "amf" (AMD) and "x264"
// (software), as OBS Studio and ffmpeg name them on this platform.
//
// Windows (OBS Studio 29, ffmpeg 7.1):
//   nvenc  OBS "ffmpeg_nvenc"      ffmpeg "h264_nvenc"
//   amf    OBS "h264_texture_amf"  ffmpeg "h264_amf"
//   x264   OBS "obs_x264"          ffmpeg "libx264"
// Linux (Debian's OBS Studio 29 and ffmpeg), where AMD's encoder is reached through
// VAAPI on the adapter's DRM render node and OBS has no AMF encoder:
//   nvenc  OBS "ffmpeg_nvenc"      ffmpeg "h264_nvenc"
//   amf    OBS "ffmpeg_vaapi"      ffmpeg "h264_vaapi"  (both open `vaapi_device`)
//   x264   OBS "obs_x264"          ffmpeg "libx264"
struct VideoEncoder {
    std::string obs_id;       // "basic.ini" Encoder= and RecEncoder=
    std::string ffmpeg_name;  // ffmpeg's -c:v
    // The render node a VAAPI encoder opens: OBS's encoder setting "vaapi_device",
    // ffmpeg's -vaapi_device (frames then go up with "hwupload"). Nothing for the other
    // encoders, on Windows, and when no AMD render node exists.
    std::optional<std::filesystem::path> vaapi_device;
};

// The names for `kind`; any kind other than "nvenc" and "amf" (exactly so spelt) gets
// x264's. Blocking for "amf" only: looks for the render node.
VideoEncoder video_encoder(std::string_view kind, const DisplayAdapterQuery& query = {});

}  // namespace reelvane::platform
