/*
 * Reads and writes the "recording" section of the settings store and returns the whole store with
 * its secret keys removed. Every reader loads the file on each call and goes through find_key and
 * recording_section, so a missing or non-object section reads as an empty one. Saving first merges
 * the section, then points the OBS scene's microphone at the chosen device, then rewrites the OBS
 * profile.
 */
#include "recorder/recording_config.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "obs/obs_profile.h"
#include "obs/obs_scene_collection.h"

namespace reelvane::recorder {

namespace {

using nlohmann::json;

// Top-level keys that hold secrets and never leave the program.
constexpr std::array<const char*, 1> kSecretKeys = {"obs_password"};

const json* find_key(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Returns a reference to a static null when the section is absent, so callers can hold a reference
// without a temporary; find_key on that null finds nothing, so every key reads as missing.
const json& recording_section(const json& document) {
    static const json none;
    const json* section = find_key(document, "recording");
    return section ? *section : none;
}

std::string text_or(const json& section, const char* key, const char* fallback) {
    const json* value = find_key(section, key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

// A number as a position in a list: a whole non-negative number as it is, a negative or
// fractional one as 0; nothing for anything else or a number beyond any list.
std::optional<std::size_t> list_position(const json& value) {
    if (value.is_number_integer()) {
        std::int64_t number = value.get<std::int64_t>();
        // Read as int64, an unsigned number above 2^63 looks negative, so the unsigned check keeps
        // it as a huge position; chosen_microphone then finds it out of range. For example, -3
        // gives 0.
        if (value.is_number_unsigned() || number >= 0) return value.get<std::uint64_t>();
        return 0;
    }
    if (!value.is_number_float()) return std::nullopt;
    double number = value.get<double>();
    // For example, -2.5 and 1.5 give 0, and 2.0 gives 2.
    if (number < 0 || std::floor(number) != number) return 0;
    // This constant is 2^64; whole floats at or above it have no position and give nothing.
    if (number >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::size_t>(number);
}

// The identifier of the microphone that `config` names, or "default".
std::string chosen_microphone(const json& config) {
    const json* index = find_key(config, "microphone_index");
    if (!index) return "default";
    auto position = list_position(*index);
    if (!position) return "default";
    // Devices are listed only when the index is usable; a position past the end of the list, or an
    // empty list, gives "default".
    auto microphones = platform::list_audio_endpoints(platform::AudioFlow::Capture);
    return *position < microphones.size() ? microphones[*position].id : "default";
}

}  // namespace

std::string capture_engine_setting(const SettingsStore& settings) {
    return text_or(recording_section(settings.load_config()), "capture_engine", "native");
}

json get_config(const SettingsStore& settings) {
    json document = settings.load_config();
    // The secret keys are erased from this freshly loaded document, not from the store; a store
    // that is not an object is returned as it is.
    if (document.is_object())
        for (const char* key : kSecretKeys) document.erase(key);
    return json{{"success", true}, {"config", std::move(document)}};
}

json get_recording_config(const SettingsStore& settings) {
    const json document = settings.load_config();
    const json& section = recording_section(document);
    auto stored = [&](const char* key) {
        const json* value = find_key(section, key);
        return value ? *value : json(nullptr);
    };
    // A mic_denoise that is not a boolean reads as true, like an absent one.
    const json* denoise = find_key(section, "mic_denoise");
    json values = {
        {"microphone_index", stored("microphone_index")},
        {"output_index", stored("output_index")},
        {"video_encoder", text_or(section, "video_encoder", "auto")},
        {"capture_engine", text_or(section, "capture_engine", "native")},
        {"mic_denoise", denoise && denoise->is_boolean() ? denoise->get<bool>() : true},
    };
    return json{{"success", true}, {"config", std::move(values)}};
}

json save_recording_config(const SettingsStore& settings, const json& config,
                           const platform::DisplayAdapterQuery& adapters) {
    // emplace adds an empty section when none exists. Merging example: section {"a":1} and config
    // {"b":2} give {"a":1,"b":2}; if either one is not an object, the section becomes config
    // whole, e.g. [1,2].
    settings.update_config([&](json& document) {
        auto section = document.find("recording");
        if (section == document.end()) section = document.emplace("recording", json::object()).first;
        if (section->is_object() && config.is_object())
            for (const auto& [key, value] : config.items()) (*section)[key] = value;
        else
            *section = config;
    });
    // Runs after update_config whatever its outcome, and reads `config` rather than the merged
    // section, so a config without "microphone_index" selects "default" even when the section
    // keeps an older index.
    obs::set_scene_microphone(settings, chosen_microphone(config));
    obs::write_obs_profile(settings, adapters);
    return json{{"success", true}};
}

json audio_endpoint_entries(platform::AudioFlow flow) {
    // Each call lists the devices afresh; their order gives the positions that the stored indexes
    // count.
    json entries = json::array();
    for (const auto& endpoint : platform::list_audio_endpoints(flow))
        entries.push_back({{"id", endpoint.id}, {"name", endpoint.name}});
    return entries;
}

}  // namespace reelvane::recorder
