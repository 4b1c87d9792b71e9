#include "shell/dispatcher.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

namespace reelvane {

namespace {

using nlohmann::json;

struct MethodCall {
    App& app;
    ObsState& obs_state;
    std::string_view method;
    const json& payload;
};

using Handler = MethodResult (*)(const MethodCall&);

struct Method {
    std::string_view name;
    Handler run;
};

// A payload key counts only when the payload is an object; a key of the wrong kind
// counts as missing.
std::optional<std::string> text_key(const json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json success() { return json{{"success", true}}; }

json success_with_message(std::string_view message) {
    return json{{"success", true}, {"message", message}};
}

// The answer of a method whose operation is not part of the program yet.
MethodResult unavailable(const MethodCall& call) {
    return std::unexpected(fmt::format("no disponible: {}", call.method));
}

MethodResult is_admin(const MethodCall&) { return json(true); }
MethodResult no_op(const MethodCall&) { return success(); }
MethodResult get_preload_path(const MethodCall&) { return json(""); }
MethodResult start_preview(const MethodCall&) { return success_with_message("Preview is shown in OBS window"); }
MethodResult start_test_recording(const MethodCall&) {
    return success_with_message("Use OBS preview to test recording setup");
}

MethodResult analyze_demo(const MethodCall& call) {
    if (!text_key(call.payload, "demoFile")) return std::unexpected("demoFile requerido");
    return unavailable(call);
}

MethodResult start_recording(const MethodCall& call) {
    if (!text_key(call.payload, "srtUrl")) return std::unexpected("srtUrl requerido");
    return unavailable(call);
}

constexpr auto kMethods = std::to_array<Method>({
    {"isAdmin", is_admin},
    {"closeOBS", unavailable},
    {"launchOBS", unavailable},
    {"getConfig", unavailable},
    {"listDemos", unavailable},
    {"analyzeDemo", analyze_demo},
    {"stopPreview", no_op},
    {"getOBSStatus", unavailable},
    {"startPreview", start_preview},
    {"closeBackend", no_op},
    {"startBackend", no_op},
    {"stopRecording", unavailable},
    {"getServerInfo", unavailable},
    {"setServerMode", unavailable},
    {"startRecording", start_recording},
    {"getDemoFolders", unavailable},
    {"setDemoFolders", unavailable},
    {"getPreloadPath", get_preload_path},
    {"launchObsConfig", unavailable},
    {"getPreviewFrame", no_op},
    {"listAudioDevices", unavailable},
    {"selectDemoFolder", unavailable},
    {"getTestRecording", no_op},
    {"startPovRecording", unavailable},
    {"getRecordSettings", unavailable},
    {"setRecordSettings", unavailable},
    {"stopTestRecording", no_op},
    {"getRecordingConfig", unavailable},
    {"selectSteamLibrary", unavailable},
    {"startTestRecording", start_test_recording},
    {"saveRecordingConfig", unavailable},
    {"startRoundRecording", unavailable},
    {"deleteTestRecording", no_op},
    {"cancelRoundRecording", unavailable},
    {"selectVideoOutputFolder", unavailable},
    {"checkHardwareCapabilities", unavailable},
    {"startDeathAnalysisRecording", unavailable},
});
static_assert(kMethods.size() == 37);

}  // namespace

MethodResult run_recording_method(App& app, ObsState& obs_state, std::string_view method,
                                  const nlohmann::json& payload) {
    // string_view equality compares lengths before bytes, so most names are rejected
    // without reading them.
    auto entry = std::ranges::find(kMethods, method, &Method::name);
    if (entry == kMethods.end()) return std::unexpected(fmt::format("método de grabación desconocido: {}", method));
    return entry->run(MethodCall{app, obs_state, method, payload});
}

}  // namespace reelvane
