/*
 * Maps an encoder kind to fixed OBS and ffmpeg names, looking for an AMD render node only for
 * "amf".
 */
#include "platform/video_encoders.h"

namespace reelvane::platform {

VideoEncoder video_encoder(std::string_view kind, const DisplayAdapterQuery& query) {
    if (kind == "nvenc") return {"ffmpeg_nvenc", "h264_nvenc", std::nullopt};
    if (kind == "amf") return {"ffmpeg_vaapi", "h264_vaapi", amd_render_node(query)};
    return {"obs_x264", "libx264", std::nullopt};
}

}  // namespace reelvane::platform
