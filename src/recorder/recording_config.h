#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/settings_store.h"
#include "platform/audio_endpoints.h"
#include "platform/gpu.h"

namespace reelvane::recorder {

// The "recording" section of the settings store: the live sessions' capture engine,
// encoder, frame rate, cursor, audio devices and noise suppression. Every call loads the
// store afresh; a section that is not an object, or a key of the wrong kind, reads as
// missing. All of these block on the file and, where said, on more; none fails.

// "capture_engine" when it is a text (an empty one included), else "native". Only
// "native" chooses the native engine; any other text chooses OBS.
std::string capture_engine_setting(const SettingsStore& settings);

// {"success": true, "config": <the whole store>}, leaving out the secrets it holds
// ("obs_password").
nlohmann::json get_config(const SettingsStore& settings);

// {"success": true, "config": {...}}: "microphone_index" and "output_index" as stored,
// whatever their kind (null when absent), "video_encoder" (default "auto"),
// "capture_engine" (default "native") and "mic_denoise" (default true).
nlohmann::json get_recording_config(const SettingsStore& settings);

// Merges `config`'s keys into the "recording" section (a section or a config that is not
// an object is replaced by `config` whole), points the OBS scene collection's "Mic"
// sources at the microphone that `config`'s "microphone_index" names ("default" when it
// names none), then rewrites the OBS profile. Always {"success": true}; every failure is
// ignored and the later steps still run. Blocking: the files, the microphone list and,
// for the "auto" encoder, the adapter query.
nlohmann::json save_recording_config(const SettingsStore& settings, const nlohmann::json& config,
                                     const platform::DisplayAdapterQuery& adapters = {});

// The active endpoints of the flow as [{"id", "name"}, ...], in the system's order: the
// positions that "microphone_index" and "output_index" count. Blocking: asks the sound
// system; empty when it cannot be asked.
nlohmann::json audio_endpoint_entries(platform::AudioFlow flow);

}  // namespace reelvane::recorder
