#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings_store.h"
#include "platform/gpu.h"

namespace reelvane::obs {

inline constexpr std::uint32_t kRecordKeyframeSeconds = 20;
inline constexpr std::uint32_t kStreamKeyframeSeconds = 2;

// The encoder settings object for "nvenc", "amf" or (any other name) x264, with a
// key-frame interval of `keyint_sec` seconds. An "amf" encoder reached through VAAPI
// (`vaapi_device` given) also names that device and gives its H.264 profile as the
// number OBS's VAAPI encoder reads (100, high).
nlohmann::json obs_encoder_settings(std::string_view encoder, std::uint32_t keyint_sec,
                                    const std::optional<std::filesystem::path>& vaapi_device = std::nullopt);

// The stream service with an empty address: {"settings":{"key":"","server":""},
// "type":"rtmp_custom"}.
nlohmann::json empty_stream_service();

// "basic.ini" with the "Encoder=" and "RecEncoder=" lines of section "[AdvOut]" set to
// `id` (added at the section's end when missing) and every line end made a single line
// feed. Matching is exact and case-sensitive; everything else is kept as it is.
std::string edit_basic_ini(std::string_view text, std::string_view id);

// Writes the program's profile "REELVANE_Recording" for the "recording"."video_encoder"
// setting (default "auto"): recordEncoder.json (key frames every 20 s),
// streamEncoder.json (2 s) and service.json, compact with keys in byte order, and edits
// the two encoder lines of its "basic.ini" when that file exists (it is never created);
// then clears the unclean-shutdown marks. Each file is written to a temporary name and
// renamed over the old one, under one process-wide lock. Never fails: every error is
// ignored and the remaining steps still run; nothing happens without an OBS folder.
// Blocking: file work and, for "auto" or an unknown name, the adapter query.
void write_obs_profile(const SettingsStore& settings, const platform::DisplayAdapterQuery& query = {});

// Writes the empty stream service over the profile's "service.json" and removes OBS's
// backup of it ("service.json.bak") when that profile folder exists, so that no stream
// address OBS saved there stays on disk.
void clear_stream_service(const SettingsStore& settings);

}  // namespace reelvane::obs
