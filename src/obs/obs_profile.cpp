#include "obs/obs_profile.h"

#include <mutex>

#include "common/ascii.h"
#include "common/file_replace.h"
#include "obs/encoder_choice.h"
#include "obs/obs_folders.h"
#include "obs/obs_process.h"
#include "platform/video_encoders.h"

namespace reelvane::obs {

namespace {

using nlohmann::json;

// H.264's profile_idc for the high profile, as OBS's VAAPI encoder takes it.
constexpr int kVaapiProfileHigh = 100;

std::mutex& profile_write_lock() {
    static std::mutex lock;
    return lock;
}

// Profile files are replaced whole (see replace_file), so that OBS never reads a
// half-written one. The caller holds the profile write lock.
void replace_profile_file(const std::filesystem::path& path, std::string_view bytes) {
    replace_file(path, bytes, 0644);
}

// Whole-file UTF-8 text; nothing when unreadable or not valid UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path) {
    auto read = read_regular_file(path);
    if (!read) return std::nullopt;
    std::string text = std::move(*read);
    // Parsing a JSON string of it is a strict UTF-8 check.
    try {
        (void)json(text).dump();
    } catch (const json::type_error&) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

json obs_encoder_settings(std::string_view encoder, std::uint32_t keyint_sec,
                          const std::optional<std::filesystem::path>& vaapi_device) {
    json settings = json::object();
    if (encoder == "nvenc") {
        settings["rc"] = "cbr";
        settings["bitrate"] = 3000;
        settings["preset2"] = "p1";
        settings["profile"] = "baseline";
        settings["keyint_sec"] = keyint_sec;
        settings["bf"] = 0;
        settings["gpu"] = 0;
        settings["lookahead"] = 0;
        settings["multipass"] = "disabled";
        settings["psycho_aq"] = false;
        settings["spatial_aq"] = false;
        settings["temporal_aq"] = false;
    } else if (encoder == "amf") {
        settings["rate_control"] = "CBR";
        settings["bitrate"] = 3000;
        settings["preset"] = "speed";
        settings["profile"] = "high";
        settings["keyint_sec"] = keyint_sec;
        settings["bf"] = 0;
        if (vaapi_device) {
            settings["vaapi_device"] = vaapi_device->string();
            settings["profile"] = kVaapiProfileHigh;
        }
    } else {
        settings["rate_control"] = "CBR";
        settings["bitrate"] = 3000;
        settings["preset"] = "veryfast";
        settings["profile"] = "baseline";
        settings["tune"] = "";
        settings["x264opts"] = "";
        settings["keyint_sec"] = keyint_sec;
    }
    return settings;
}

json empty_stream_service() { return json{{"type", "rtmp_custom"}, {"settings", {{"server", ""}, {"key", ""}}}}; }

std::string edit_basic_ini(std::string_view text, std::string_view id) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    const std::string encoder_line = "Encoder=" + std::string(id);
    const std::string rec_encoder_line = "RecEncoder=" + std::string(id);
    std::string out;
    std::optional<std::string> section;
    bool encoder_written = false;
    bool rec_encoder_written = false;
    auto add = [&out](std::string_view line) {
        out += line;
        out += '\n';
    };
    auto add_missing = [&] {
        if (!encoder_written) add(encoder_line);
        if (!rec_encoder_written) add(rec_encoder_line);
        encoder_written = rec_encoder_written = true;
    };
    for (auto line : lines) {
        const std::string_view t = trim_ascii_space(line);
        const bool in_adv_out = section == "[AdvOut]";
        if (t.starts_with('[')) {
            if (in_adv_out) add_missing();
            section = std::string(t);
            add(line);
        } else if (in_adv_out && t.starts_with("Encoder=")) {
            add(encoder_line);
            encoder_written = true;
        } else if (in_adv_out && t.starts_with("RecEncoder=")) {
            add(rec_encoder_line);
            rec_encoder_written = true;
        } else {
            add(line);
        }
    }
    if (section == "[AdvOut]") add_missing();
    return out;
}

void write_obs_profile(const SettingsStore& settings, const platform::DisplayAdapterQuery& query) {
    auto folder = obs_dir(settings);
    if (!folder) return;
    const auto profile = reelvane_profile_dir(*folder);
    std::error_code ec;
    std::filesystem::create_directories(profile, ec);

    std::string setting = "auto";
    auto config = settings.load_config();
    if (auto recording = config.find("recording");
        config.is_object() && recording != config.end() && recording->is_object())
        if (auto encoder = recording->find("video_encoder"); encoder != recording->end() && encoder->is_string())
            setting = encoder->get<std::string>();
    const std::string encoder = resolve_encoder(setting, query);
    const auto names = platform::video_encoder(encoder, query);

    {
        std::lock_guard guard(profile_write_lock());
        replace_profile_file(profile / "recordEncoder.json",
                             obs_encoder_settings(encoder, kRecordKeyframeSeconds, names.vaapi_device).dump());
        replace_profile_file(profile / "streamEncoder.json",
                             obs_encoder_settings(encoder, kStreamKeyframeSeconds, names.vaapi_device).dump());
        replace_profile_file(profile / "service.json", empty_stream_service().dump());
        if (auto ini = read_utf8(profile / "basic.ini"))
            replace_profile_file(profile / "basic.ini", edit_basic_ini(*ini, names.obs_id));
    }
    clear_obs_safe_mode(settings);
}

void clear_stream_service(const SettingsStore& settings) {
    auto folder = obs_dir(settings);
    if (!folder) return;
    const auto profile = reelvane_profile_dir(*folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(profile, ec)) return;
    std::lock_guard guard(profile_write_lock());
    replace_profile_file(profile / "service.json", empty_stream_service().dump());
    // OBS keeps the file it replaced when it saved the service; that one may hold the address.
    std::filesystem::remove(profile / "service.json.bak", ec);
}

}  // namespace reelvane::obs
