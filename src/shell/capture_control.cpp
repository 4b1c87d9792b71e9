#include "shell/capture_control.h"

#include <fmt/format.h>

#include "capture/audio.h"
#include "capture/encoder_process.h"
#include "capture/srt_address.h"
#include "common/log.h"
#include "common/time_left.h"
#include "obs/encoder_choice.h"
#include "obs/obs_requests.h"
#include "obs/obs_session.h"
#include "platform/screen_capture.h"
#include "recorder/recording_config.h"
#include "shell/provision.h"

namespace reelvane {

namespace {

using nlohmann::json;
constexpr const char* kLiveProfile = "REELVANE_Recording";

void log(std::string_view message) { app_log("capture", message); }

capture::CaptureEnvironment environment(App& app) { return {app.shell(), app.settings()}; }

std::expected<void, std::string> launch_live_obs(App& app, obs::ObsState& state, const CaptureControlTimings& timings) {
    auto launched = obs::launch_obs(app.settings(), state, kLiveProfile, kLiveProfile, nullptr,
                                    obs::ProfileFiles::Write, obs::ObsWindow::MinimizedToTray, timings.obs_launch);
    if (!launched) return std::unexpected(capture::redact_stream_secrets(launched.error()));
    return {};
}

// Streams through OBS and watches the stream once it sends.
std::expected<void, std::string> start_obs_stream(App& app, obs::ObsState& state, const std::string& address,
                                                  const CaptureControlTimings& timings) {
    auto started = obs::start_obs_stream(state, app.settings(), address, timings.obs_stream_start);
    if (!started) return std::unexpected(capture::redact_stream_secrets(started.error()));
    capture::watch_obs_stream(app.shell(), state, address, timings.obs_stream_watch);
    return {};
}

// The native engine's checks before a capture is made ready; the first failure's text.
std::expected<void, std::string> native_precheck(App& app) {
    const auto& resource_dir = app.settings().resource_dir();
    auto path = capture::ffmpeg_path(resource_dir);
    std::error_code ec;
    if (!path || !std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
        if (!resource_dir) return std::unexpected(std::string("resource_dir: carpeta de recursos desconocida"));
        if (auto ensured = ensure_ffmpeg(app, *resource_dir); !ensured) return ensured;
    }
    if (!platform::screen_capture_supported())
        return std::unexpected(std::string("la captura de pantalla (X11 con MIT-SHM) no está disponible"));
    return capture::check_output_device();
}

void discard_prearmed(std::shared_ptr<capture::PreArmedCapture>& slot) {
    auto discarded = std::move(slot);
    discarded->stop_flag->set();
    capture::stop_wgc_capture(discarded->wgc_capture.control);
}

// Keeps a live pre-armed capture, or makes a new one on the game's monitor.
std::expected<void, std::string> prearm_capture(App& app, obs::ObsState& state) {
    const bool cursor = capture_settings(app.settings().load_config()).capture_cursor;
    return state.prearmed_capture.with_lock([&](std::shared_ptr<capture::PreArmedCapture>& slot)
                                                -> std::expected<void, std::string> {
        if (slot && slot->alive()) return {};
        if (slot) discard_prearmed(slot);
        auto monitor = capture::pick_monitor();
        if (!monitor) return std::unexpected(monitor.error());
        if (monitor->hdr) {
            log("ADVERTENCIA: el monitor está en HDR; la captura BGRA puede verse lavada. Recomendar desactivar HDR.");
            capture::emit_engine_event(app.shell(), "hdr-warning", std::string(capture::kHdrWarning));
        }
        auto stop_flag = std::make_shared<StopFlag>();
        auto error_slot = std::make_shared<ErrorSlot>();
        auto started = capture::start_wgc_capture(monitor->monitor, cursor, stop_flag, error_slot);
        if (!started) return std::unexpected(started.error());
        log(fmt::format("captura WGC pre-armada en Ready (monitor '{}' ~{}x{})", monitor->name, monitor->width,
                        monitor->height));
        slot = std::make_shared<capture::PreArmedCapture>(capture::PreArmedCapture{
            monitor->name, std::move(*started), std::move(stop_flag), std::move(error_slot), monitor->monitor});
        return {};
    });
}

// The native engine is chosen only by the exact text "native" (the default).
bool native_engine(App& app) { return recorder::capture_engine_setting(app.settings()) == "native"; }

bool obs_serves(App& app, const obs::ObsState& state) { return !native_engine(app) || state.native_fallback.load(); }

json start_record(const char* method, const json& recording_id) {
    return json{
        {"filename", "cloudflare-stream"}, {"method", method}, {"recordingId", recording_id}, {"success", true}};
}

}  // namespace

CaptureSettings capture_settings(const json& config) {
    CaptureSettings out;
    if (!config.is_object()) return out;
    auto section = config.find("recording");
    if (section == config.end()) return out;
    if (!section->is_object()) return out;
    if (auto fps = section->find("capture_fps"); fps != section->end() && fps->is_number_integer()) {
        if (fps->is_number_unsigned() || fps->get<std::int64_t>() >= 0) {
            const auto value = fps->get<std::uint64_t>();
            out.fps = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, 10, 60));
        }
    }
    if (auto cursor = section->find("capture_cursor"); cursor != section->end() && cursor->is_boolean())
        out.capture_cursor = cursor->get<bool>();
    if (auto encoder = section->find("video_encoder"); encoder != section->end() && encoder->is_string())
        out.video_encoder = encoder->get<std::string>();
    return out;
}

std::expected<json, std::string> launch_capture_engine(App& app, obs::ObsState& state,
                                                       const CaptureControlTimings& timings) {
    if (!native_engine(app)) {
        if (auto launched = launch_live_obs(app, state, timings); !launched) return std::unexpected(launched.error());
        return json{{"message", "OBS launched and connected"}, {"method", "obs-srt"}, {"success", true}};
    }
    auto ready = native_precheck(app);
    if (ready) ready = prearm_capture(app, state);
    if (ready) {
        state.native_fallback.exchange(false);
        return json{{"message", "Native capture ready"}, {"method", "native-srt"}, {"success", true}};
    }
    const std::string reason = capture::redact_stream_secrets(ready.error());
    log(fmt::format("pre-check nativo falló ({}); fallback a OBS", reason));
    state.native_fallback.exchange(true);
    if (auto launched = launch_live_obs(app, state, timings); !launched) return std::unexpected(launched.error());
    return json{{"fallback", true},
                {"fallbackReason", reason},
                {"message", "OBS launched and connected (native fallback)"},
                {"method", "obs-srt"},
                {"success", true}};
}

std::expected<json, std::string> start_live_session(App& app, obs::ObsState& state, const std::string& srt_address,
                                                    const json& recording_id, const CaptureControlTimings& timings) {
    if (auto valid = capture::check_srt_address(srt_address); !valid) return std::unexpected(valid.error());
    const auto settings = capture_settings(app.settings().load_config());
    capture::end_obs_stream_watch(state);
    if (obs_serves(app, state)) {
        if (auto started = start_obs_stream(app, state, srt_address, timings); !started)
            return std::unexpected(started.error());
        return start_record("obs-srt", recording_id);
    }

    std::lock_guard control(state.live_session_control);
    capture::stop(state, capture::StopMode::Immediate, timings.live);
    const std::string encoder = obs::resolve_encoder(settings.video_encoder);
    const auto env = environment(app);
    auto started =
        capture::start(env, state, srt_address, encoder, settings.fps, settings.capture_cursor, timings.live);
    if (started) return start_record("native-srt", recording_id);

    std::string reason;
    if (encoder == "x264") {
        reason = started.error();
    } else {
        log(fmt::format("encoder {} falló al arrancar ({}); reintentando con x264", encoder, started.error()));
        capture::stop(state, capture::StopMode::Immediate, timings.live);
        auto retried =
            capture::start(env, state, srt_address, "x264", settings.fps, settings.capture_cursor, timings.live);
        if (retried) return start_record("native-srt", recording_id);
        reason = fmt::format("{}: {}; x264: {}", encoder, started.error(), retried.error());
    }
    reason = capture::redact_stream_secrets(reason);
    log(fmt::format("start nativo falló ({}); intentando fallback OBS", reason));
    state.native_fallback.exchange(true);
    auto obs_started = launch_live_obs(app, state, timings);
    if (obs_started) obs_started = start_obs_stream(app, state, srt_address, timings);
    if (!obs_started) return std::unexpected(fmt::format("native: {}; obs: {}", reason, obs_started.error()));
    json record = start_record("obs-srt", recording_id);
    record["fallback"] = true;
    record["fallbackReason"] = reason;
    return record;
}

json stop_live_session(App& app, obs::ObsState& state, const CaptureControlTimings& timings) {
    {
        std::lock_guard control(state.live_session_control);
        if (capture::stop(state, capture::StopMode::Graceful, timings.live))
            return json{{"method", "native-srt"}, {"success", true}};
    }
    capture::end_obs_stream_watch(state);
    // The user's own OBS is left alone while the native engine serves the session.
    if (obs_serves(app, state)) {
        // A request in flight (a stream start that OBS does not answer) and a connection
        // attempt in progress would hold the client's lock for their whole limits; the
        // stop's own exchange with OBS gets no longer than the cancel limit either.
        obs::shorten_obs_waits(state, timings.obs_cancel_limit);
        obs::abandon_obs_connect(state);
        const auto deadline = std::chrono::steady_clock::now() + timings.obs_cancel_limit;
        (void)obs::connect_obs(state, app.settings(), milliseconds_left(deadline));
        (void)state.obs_client.with_lock_until(deadline, [&](std::unique_ptr<obs::ObsClient>& client) {
            if (!client) return false;
            if (auto active = obs::obs_stream_active(*client, milliseconds_left(deadline)); active && *active)
                (void)obs::stop_obs_stream(*client, milliseconds_left(deadline));
            return obs::set_obs_stream_service(*client, "", milliseconds_left(deadline)).has_value();
        });
        state.obs_streaming.exchange(false);
        obs::close_obs(state, app.settings(), timings.obs_close_limit);
    }
    return json{{"method", "obs-srt"}, {"success", true}};
}

json close_capture_engine(App& app, obs::ObsState& state, const CaptureControlTimings& timings) {
    {
        std::lock_guard control(state.live_session_control);
        capture::stop(state, capture::StopMode::Graceful, timings.live);
    }
    capture::end_obs_stream_watch(state);
    state.prearmed_capture.with_lock([](std::shared_ptr<capture::PreArmedCapture>& slot) {
        if (!slot) return;
        discard_prearmed(slot);
        log("captura pre-armada detenida (des-ready)");
    });
    if (obs_serves(app, state)) obs::close_obs(state, app.settings(), timings.obs_close_limit);
    return json{{"success", true}};
}

json capture_engine_status(obs::ObsState& state) {
    auto native =
        state.native_session.with_lock([](std::shared_ptr<capture::NativeSession>& slot) -> std::optional<json> {
            if (!slot) return std::nullopt;
            // An error stands for the session's end even before the watchdog's next look.
            auto error = slot->error_slot->get();
            const bool alive = !slot->stop_flag->is_set() && !error;
            return json{{"connected", alive},
                        {"error", error ? json(*error) : json()},
                        {"isRunning", alive},
                        {"method", "native-srt"},
                        {"recording", alive}};
        });
    if (native) return *native;
    const bool connected =
        state.obs_client.with_lock([](std::unique_ptr<obs::ObsClient>& client) { return client != nullptr; });
    return json{{"connected", connected},
                {"isRunning", obs::is_obs_running(state)},
                {"method", "obs-srt"},
                {"recording", state.obs_streaming.load()}};
}

}  // namespace reelvane
