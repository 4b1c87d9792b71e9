/*
 * Reads the six record settings and the demo folder list from the store's top level. Each public
 * reader loads the file afresh and passes the document to a matching helper, which applies that
 * key's fallback. get_record_settings runs every helper on one loaded document. The setters go
 * through update_config and touch only the keys they name. Values of the wrong kind, and empty
 * texts, fall back to defaults, and the Videos folder and Steam library lookups give "." when they
 * find nothing.
 */
#include "recorder/record_settings.h"

#include <array>
#include <optional>

#include "common/utf8_text.h"
#include "platform/paths.h"
#include "platform/user_folders.h"

namespace reelvane::recorder {

namespace {

using nlohmann::json;

// The keys set_record_settings copies from a payload; "demo_folders" is not among them, so only
// set_demo_folders changes that list.
constexpr std::array<const char*, 6> kRecordKeys = {
    "video_output_path", "resolution", "use_hud", "cs2_fps", "pre_round_record_time", "steam_library_path",
};

// Gives null for a non-object document or a missing key, so every reader treats a broken or
// non-object file like an empty one.
const json* find_key(const json& document, const char* key) {
    if (!document.is_object()) return nullptr;
    auto it = document.find(key);
    return it == document.end() ? nullptr : &*it;
}

// An empty text counts as missing, so a cleared field falls back to its default instead of being
// returned as "".
std::optional<std::string> non_empty_text(const json& document, const char* key) {
    const json* value = find_key(document, key);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
}

std::string video_output_path_in(const json& document) {
    if (auto text = non_empty_text(document, "video_output_path")) return *text;
    auto videos = platform::videos_dir();
    return videos ? path_text(*videos) : ".";
}

std::string resolution_in(const json& document) { return non_empty_text(document, "resolution").value_or("1920x1080"); }

// Absence, null and any non-boolean all give true; only a stored false turns the HUD off.
bool use_hud_in(const json& document) {
    const json* value = find_key(document, "use_hud");
    return !(value && value->is_boolean() && !value->get<bool>());
}

// Unsigned numbers are checked first, since is_number_integer is true for them too; the cast keeps
// the low 32 bits, e.g. 4294967356 gives 60. A negative or fractional value gives the default 60.
std::uint32_t cs2_fps_in(const json& document) {
    const json* value = find_key(document, "cs2_fps");
    if (value && value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(value->get<std::int64_t>());
    return 60;
}

double pre_round_time_in(const json& document) {
    const json* value = find_key(document, "pre_round_record_time");
    // Any JSON number passes through unchanged, negatives and fractions included; ticks are only
    // derived later by pre_round_ticks.
    return value && value->is_number() ? value->get<double>() : 0.0;
}

std::vector<std::string> demo_folders_in(const json& document) {
    const json* value = find_key(document, "demo_folders");
    std::vector<std::string> folders = value ? json_string_list(*value) : std::vector<std::string>{};
    // An absent value or a list with no usable entries is replaced by the game's demo folder (or
    // "."), so the result always holds at least one entry.
    if (folders.empty()) {
        auto library = platform::default_steam_library();
        folders.push_back(library ? path_text(platform::cs2_demo_folder(*library)) : ".");
    }
    return folders;
}

}  // namespace

std::string record_video_output_path(const SettingsStore& settings) {
    return video_output_path_in(settings.load_config());
}

std::string record_resolution(const SettingsStore& settings) { return resolution_in(settings.load_config()); }

bool record_use_hud(const SettingsStore& settings) { return use_hud_in(settings.load_config()); }

std::uint32_t record_cs2_fps(const SettingsStore& settings) { return cs2_fps_in(settings.load_config()); }

double record_pre_round_time(const SettingsStore& settings) { return pre_round_time_in(settings.load_config()); }

std::string record_steam_root(const SettingsStore& settings) {
    // Unlike get_record_settings, which reports the stored value or null, this falls back to the
    // detected Steam library.
    if (auto text = non_empty_text(settings.load_config(), "steam_library_path")) return *text;
    auto library = platform::default_steam_library();
    return library ? path_text(*library) : ".";
}

std::vector<std::string> demo_folders(const SettingsStore& settings) { return demo_folders_in(settings.load_config()); }

json get_record_settings(const SettingsStore& settings) {
    // One load, so the reply is one consistent view of the file.
    const json document = settings.load_config();
    // Reported raw, whatever its kind (null when absent), so an unset path shows as null instead
    // of the detected library.
    const json* steam = find_key(document, "steam_library_path");
    json values = {
        {"video_output_path", video_output_path_in(document)},
        {"resolution", resolution_in(document)},
        {"use_hud", use_hud_in(document)},
        {"cs2_fps", cs2_fps_in(document)},
        {"pre_round_record_time", pre_round_time_in(document)},
        {"steam_library_path", steam ? *steam : json(nullptr)},
        {"demo_folders", demo_folders_in(document)},
    };
    return json{{"success", true}, {"settings", std::move(values)}};
}

json set_record_settings(const SettingsStore& settings, const json& payload) {
    // Each value is stored whatever its kind, null included; readers later treat a wrong kind as
    // missing. The reply is success whether or not anything was written.
    if (payload.is_object()) {
        settings.update_config([&](json& document) {
            for (const char* key : kRecordKeys)
                if (auto it = payload.find(key); it != payload.end()) document[key] = *it;
        });
    }
    return json{{"success", true}};
}

json set_demo_folders(const SettingsStore& settings, const std::vector<std::string>& folders) {
    // Overwrites the whole list without merging; an empty vector stores [], which demo_folders
    // reads back as the default folder.
    settings.update_config([&](json& document) { document["demo_folders"] = folders; });
    return json{{"success", true}};
}

}  // namespace reelvane::recorder
