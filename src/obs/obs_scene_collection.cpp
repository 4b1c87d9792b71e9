/*
 * Points the microphone sources of the program's OBS scene collection at a chosen capture device
 * by reading the collection file as JSON, editing it in memory and writing it back whole.
 * set_scene_microphone finds the file from the OBS folder and serializes edits with a
 * function-local mutex. It reads and parses the file through read_collection, rewrites the "Mic"
 * sources through point_mic_sources_at, and replaces the file while keeping its permission bits.
 */
#include "obs/obs_scene_collection.h"

#include <fmt/format.h>

#include <expected>
#include <mutex>

#include "common/file_replace.h"
#include "common/json_parse.h"
#include "common/log.h"
#include "obs/obs_folders.h"

namespace reelvane::obs {

namespace {

using nlohmann::json;

// The parsed scene collection, or the reason it cannot be used.
std::expected<json, std::string> read_collection(const std::filesystem::path& path) {
    auto text = read_regular_file(path);
    if (!text) return std::unexpected(std::string(describe(text.error())));
    auto document = parse_json(*text);
    // Any parse failure, whatever its cause, is reported with this one fixed text.
    if (!document) return std::unexpected("no es JSON válido");
    return std::move(*document);
}

void point_mic_sources_at(json& document, std::string_view device_id) {
    if (!document.is_object()) return;
    auto sources = document.find("sources");
    if (sources == document.end() || !sources->is_array()) return;
    for (auto& source : *sources) {
        if (!source.is_object()) continue;
        auto name = source.find("name");
        // Only an exact string match counts: a source named "mic", or one whose name is not a
        // string, is skipped.
        if (name == source.end() || !name->is_string() || *name != "Mic") continue;
        // A missing "settings" gets an empty object so "device_id" can be added; a "settings" of
        // another type fails the is_object check below and stays as it is.
        if (!source.contains("settings")) source["settings"] = json::object();
        if (auto& source_settings = source["settings"]; source_settings.is_object())
            source_settings["device_id"] = device_id;
    }
}

}  // namespace

void set_scene_microphone(const SettingsStore& settings, std::string_view device_id) {
    auto folder = obs_dir(settings);
    if (!folder) return;
    const auto path = reelvane_scene_collection(*folder);
    // One lock for every call in the process, so two edits never interleave their read and their
    // write of the file.
    static std::mutex edit_lock;
    std::lock_guard guard(edit_lock);
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // When status fails it reports an unknown type, which exists treats as absent, so a file that
    // cannot be inspected is left alone like a missing one.
    if (!std::filesystem::exists(status)) return;
    auto document = read_collection(path);
    if (!document) {
        app_log("app",
                fmt::format("colección de escenas {}: {}; se deja sin cambios", path.string(), document.error()));
        return;
    }
    point_mic_sources_at(*document, device_id);
    // Only the permission bits carry over to the replacement: a 0640 file is written back as 0640.
    auto mode = static_cast<mode_t>(status.permissions() & std::filesystem::perms::mask);
    if (!replace_file(path, settings_text(*document), mode))
        app_log("app", fmt::format("colección de escenas {}: no se pudo escribir", path.string()));
}

}  // namespace reelvane::obs
