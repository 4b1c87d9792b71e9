/*
 * Maps the page's recording method names to handlers. `run_recording_method` finds the name in a
 * fixed table, wraps the App, the OBS state, the name and the payload in a `MethodCall` and runs
 * the handler, whose JSON value or error text is passed back. Handlers read the payload through
 * `payload_key` and `text_key`, then forward to the recorder, OBS or capture-control functions;
 * several names answer fixed values with no work. The server-info methods are the ones that run on
 * the blocking pool, awaited on the calling thread.
 */
#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <optional>

#include "common/settings_store.h"
#include "obs/encoder_choice.h"
#include "obs/obs_process.h"
#include "recorder/demo_analysis.h"
#include "recorder/demo_library.h"
#include "recorder/folder_dialogs.h"
#include "recorder/job_control.h"
#include "recorder/record_settings.h"
#include "recorder/recording_config.h"
#include "shell/capture_control.h"
#include "shell/region.h"
#include "webview/permissions.h"

namespace reelvane {

namespace {

using nlohmann::json;

// Holds only references; the method name and payload are borrowed from `run_recording_method`'s
// arguments, so a `MethodCall` is valid only for the one handler call.
struct MethodCall {
    App& app;
    obs::ObsState& obs_state;
    std::string_view method;
    const json& payload;
};

using Handler = MethodResult (*)(const MethodCall&);

// One table row: the exact page name and the plain function that serves it.
struct Method {
    std::string_view name;
    Handler run;
};

// A payload key counts only when the payload is an object; a key of the wrong kind
// counts as missing.
const json* payload_key(const json& payload, const char* key) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

std::optional<std::string> text_key(const json& payload, const char* key) {
    const json* value = payload_key(payload, key);
    if (!value || !value->is_string()) return std::nullopt;
    // The value is copied out, so the result does not depend on the payload's lifetime.
    return value->get<std::string>();
}

json success() { return json{{"success", true}}; }

json success_with_message(std::string_view message) { return json{{"success", true}, {"message", message}}; }

// Fixed answers: "isAdmin" is always true and the preview and test-recording methods return a
// success with a message and start nothing.
MethodResult is_admin(const MethodCall&) { return json(true); }
MethodResult no_op(const MethodCall&) { return success(); }
MethodResult get_preload_path(const MethodCall&) { return json(""); }
MethodResult start_preview(const MethodCall&) { return success_with_message("Preview is shown in OBS window"); }
MethodResult start_test_recording(const MethodCall&) {
    return success_with_message("Use OBS preview to test recording setup");
}

MethodResult analyze_demo(const MethodCall& call) {
    auto demo_file = text_key(call.payload, "demoFile");
    // A missing or non-text "demoFile", e.g. {"demoFile": 5}, fails here before the settings or
    // folders are read.
    if (!demo_file) return std::unexpected("demoFile requerido");
    const auto& folders = call.app.folders();
    // The resource and temp folders are the ones the App was built with.
    return recorder::analyze_demo(call.app.settings(), folders.resource_dir, folders.temp_dir, *demo_file);
}

MethodResult list_demos(const MethodCall& call) { return recorder::list_demos(call.app.settings()); }

MethodResult get_demo_folders(const MethodCall& call) {
    return json{{"success", true}, {"folders", recorder::demo_folders(call.app.settings())}};
}

MethodResult set_demo_folders(const MethodCall& call) {
    // The text items of a "folders" array; anything else gives the empty list.
    const json* folders = payload_key(call.payload, "folders");
    return recorder::set_demo_folders(call.app.settings(),
                                      folders ? json_string_list(*folders) : std::vector<std::string>{});
}

MethodResult get_record_settings(const MethodCall& call) { return recorder::get_record_settings(call.app.settings()); }

MethodResult set_record_settings(const MethodCall& call) {
    return recorder::set_record_settings(call.app.settings(), call.payload);
}

MethodResult select_demo_folder(const MethodCall& call) { return recorder::select_demo_folder(call.app.shell()); }

MethodResult select_steam_library(const MethodCall& call) {
    return recorder::select_steam_library(call.app.shell(), call.app.settings());
}

MethodResult select_video_output_folder(const MethodCall& call) {
    return recorder::select_video_output_folder(call.app.shell(), call.app.settings());
}

MethodResult launch_obs_config(const MethodCall& call) {
    auto& app = call.app;
    // The record resolution is read from the current settings on each call.
    return obs::launch_obs_config(app.tasks(), app.settings(), call.obs_state,
                                  recorder::record_resolution(app.settings()));
}

MethodResult launch_obs(const MethodCall& call) { return launch_capture_engine(call.app, call.obs_state); }

MethodResult start_recording(const MethodCall& call) {
    auto srt_url = text_key(call.payload, "srtUrl");
    // "srtUrl" is required, while a missing "recordingId" is passed on as JSON null.
    if (!srt_url) return std::unexpected("srtUrl requerido");
    const json* recording_id = payload_key(call.payload, "recordingId");
    return start_live_session(call.app, call.obs_state, *srt_url, recording_id ? *recording_id : json());
}

MethodResult get_config(const MethodCall& call) { return recorder::get_config(call.app.settings()); }

MethodResult get_recording_config(const MethodCall& call) {
    return recorder::get_recording_config(call.app.settings());
}

MethodResult save_recording_config(const MethodCall& call) {
    const json* config = payload_key(call.payload, "config");
    // A missing "config" saves an empty object instead of failing.
    return recorder::save_recording_config(call.app.settings(), config ? *config : json::object());
}

MethodResult list_audio_devices(const MethodCall&) {
    // Capture endpoints become the microphone list and render endpoints the output list.
    json microphones = recorder::audio_endpoint_entries(platform::AudioFlow::Capture);
    json outputs = recorder::audio_endpoint_entries(platform::AudioFlow::Render);
    return json{{"success", true},
                {"devices", {{"microphones", std::move(microphones)}, {"outputs", std::move(outputs)}}}};
}

MethodResult stop_recording(const MethodCall& call) { return stop_live_session(call.app, call.obs_state); }
MethodResult close_obs(const MethodCall& call) { return close_capture_engine(call.app, call.obs_state); }
MethodResult get_obs_status(const MethodCall& call) { return capture_engine_status(call.obs_state); }

MethodResult check_hardware_capabilities(const MethodCall&) {
    auto found = obs::check_hardware_capabilities();
    // The probe has no error path, so this method always reports success with the two flags.
    return json{{"success", true}, {"hasNvenc", found.has_nvenc}, {"hasAmf", found.has_amf}};
}

// The origin of the page the main window shows ("null" for an address without one), or
// nothing when there is no main window or its address cannot be read.
std::optional<std::string> main_window_origin(App& app) {
    auto label = main_window(app);
    if (!label) return std::nullopt;
    auto url = app.shell().current_url(*label);
    if (!url) return std::nullopt;
    auto origin = webview::origin_of(*url);
    // An address with no origin yields "null", which is still a value, unlike the empty result for
    // a missing window or unreadable address.
    if (origin.empty()) return "null";
    return origin;
}

// The blocking task's value, or an error when the task ended without one.
template <typename T>
std::expected<T, std::string> await_blocking(std::future<T> result, std::string_view method) {
    try {
        // `get` blocks until the task ends and rethrows an exception the task stored; the catch
        // turns it into error text naming the method.
        return result.get();
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("la tarea de {} terminó sin resultado: {}", method, error.what()));
    }
}

MethodResult get_server_info_method(const MethodCall& call) {
    App& app = call.app;
    // The origin is read on the calling thread and moved into the task, so the pool task only
    // receives the value.
    auto current = main_window_origin(app);
    return await_blocking(
        app.tasks().spawn_blocking([&app, current = std::move(current)] { return get_server_info(app, current); }),
        call.method);
}

MethodResult set_server_mode_method(const MethodCall& call) {
    App& app = call.app;
    // A missing or non-text "mode" falls back to "auto".
    auto mode = text_key(call.payload, "mode").value_or("auto");
    auto result = await_blocking(
        app.tasks().spawn_blocking([&app, mode = std::move(mode)] { return set_server_mode(app, mode); }), call.method);
    // The outer error means the pool task ended without a value; otherwise the task's own result
    // is returned as is.
    if (!result) return std::unexpected(result.error());
    return *result;
}

// A fresh context is built for each call from the App's shared state, with the demo sources taken
// from the build settings.
recorder::JobContext job_context(const MethodCall& call) {
    App& app = call.app;
    recorder::JobContext context{app.shell(),    app.tasks(),           app.settings(),
                                 call.obs_state, app.round_rec_state(), app.job_timings()};
    context.demo_sources = {.storage_domain = app.build().direct_storage_domain,
                            .site_base_url = app.build().demo_site_url,
                            .ca_file = app.build().demo_certificate};
    return context;
}

MethodResult start_round_recording(const MethodCall& call) {
    // The three start methods share one job function and differ only in the mode passed.
    return recorder::start_recording_job(job_context(call), call.payload, recorder::RecordingJobMode::Round);
}

MethodResult start_pov_recording(const MethodCall& call) {
    return recorder::start_recording_job(job_context(call), call.payload, recorder::RecordingJobMode::PointOfView);
}

MethodResult start_death_analysis_recording(const MethodCall& call) {
    return recorder::start_recording_job(job_context(call), call.payload, recorder::RecordingJobMode::DeathAnalysis);
}

MethodResult cancel_round_recording(const MethodCall& call) {
    return recorder::cancel_recording_job(job_context(call));
}

// Rows are kept in order of name length, shortest first, and every name appears once; the search
// returns the first match, so a repeated name would hide the later row.
constexpr auto kMethods = std::to_array<Method>({
    {"isAdmin", is_admin},
    {"closeOBS", close_obs},
    {"launchOBS", launch_obs},
    {"getConfig", get_config},
    {"listDemos", list_demos},
    {"analyzeDemo", analyze_demo},
    {"stopPreview", no_op},
    {"getOBSStatus", get_obs_status},
    {"startPreview", start_preview},
    {"closeBackend", no_op},
    {"startBackend", no_op},
    {"stopRecording", stop_recording},
    {"getServerInfo", get_server_info_method},
    {"setServerMode", set_server_mode_method},
    {"startRecording", start_recording},
    {"getDemoFolders", get_demo_folders},
    {"setDemoFolders", set_demo_folders},
    {"getPreloadPath", get_preload_path},
    {"launchObsConfig", launch_obs_config},
    {"getPreviewFrame", no_op},
    {"listAudioDevices", list_audio_devices},
    {"selectDemoFolder", select_demo_folder},
    {"getTestRecording", no_op},
    {"startPovRecording", start_pov_recording},
    {"getRecordSettings", get_record_settings},
    {"setRecordSettings", set_record_settings},
    {"stopTestRecording", no_op},
    {"getRecordingConfig", get_recording_config},
    {"selectSteamLibrary", select_steam_library},
    {"startTestRecording", start_test_recording},
    {"saveRecordingConfig", save_recording_config},
    {"startRoundRecording", start_round_recording},
    {"deleteTestRecording", no_op},
    {"cancelRoundRecording", cancel_round_recording},
    {"selectVideoOutputFolder", select_video_output_folder},
    {"checkHardwareCapabilities", check_hardware_capabilities},
    {"startDeathAnalysisRecording", start_death_analysis_recording},
});
// Adding or removing a row without updating this count stops the build, which keeps the table size
// checked.
static_assert(kMethods.size() == 37);

}  // namespace

MethodResult run_recording_method(App& app, obs::ObsState& obs_state, std::string_view method,
                                  const nlohmann::json& payload) {
    // string_view equality compares lengths before bytes, so most names are rejected
    // without reading them.
    auto entry = std::ranges::find(kMethods, method, &Method::name);
    // Matching is exact, so e.g. "StopRecording" with a capital S falls through to this error.
    if (entry == kMethods.end()) return std::unexpected(fmt::format("método de grabación desconocido: {}", method));
    // The `MethodCall` lives on the stack for just the handler call, which its borrowed references
    // need.
    return entry->run(MethodCall{app, obs_state, method, payload});
}

}  // namespace reelvane
