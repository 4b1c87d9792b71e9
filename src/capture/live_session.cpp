#include "capture/live_session.h"

#include <unistd.h>

#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "capture/audio.h"
#include "capture/pipes.h"
#include "capture/srt_address.h"
#include "capture/video_pump.h"
#include "common/log.h"

namespace reelvane::capture {

namespace {

constexpr std::size_t kVideoChannelCapacity = 4;
constexpr std::size_t kAudioChannelCapacity = 100;

void log(std::string_view message) { app_log("capture", message); }

// A duration as "3.21s", or below a second "512.5ms", "40µs", "800ns": the fraction only
// as long as it needs to be.
std::string compact_duration(Clock::duration duration) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    const auto with_unit = [](std::int64_t value, std::int64_t scale, int digits, std::string_view unit) {
        std::string text = fmt::format("{}.{:0{}}", value / scale, value % scale, digits);
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
        return text + std::string(unit);
    };
    if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_unit(ns, 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_unit(ns, 1'000, 3, "µs");
    return fmt::format("{}ns", ns);
}

const char* flag_text(bool value) { return value ? "true" : "false"; }

// Whether ffmpeg has ended, with its status; a query that fails counts as running.
std::optional<int> exited(const SharedChild& ffmpeg) {
    return ffmpeg->with_lock([](std::unique_ptr<platform::ChildProcess>& child) -> std::optional<int> {
        if (!child) return std::nullopt;
        return child->wait_for(std::chrono::milliseconds(0));
    });
}

// Whether ffmpeg ends within `limit`, with its status.
std::optional<int> exit_within(const SharedChild& ffmpeg, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto code = exited(ffmpeg)) return code;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void kill_only(const SharedChild& ffmpeg) {
    ffmpeg->with_lock([](std::unique_ptr<platform::ChildProcess>& child) {
        if (child) child->kill();
    });
}

std::atomic<std::uint64_t> next_pipe_number{0};

// The capture a starting session reads from.
struct SessionCapture {
    WgcCapture capture;
    std::shared_ptr<ErrorSlot> error_slot;  // the capture's own slot
    bool owned = false;
};

struct Watch {
    webview::Shell& shell;
    SharedChild ffmpeg;
    std::shared_ptr<StopFlag> stop_flag;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::shared_ptr<std::atomic<std::uint64_t>> frames_written;
    std::shared_ptr<ErrorSlot> error_slot;
    std::shared_ptr<ErrorSlot> capture_error_slot;
    std::uint32_t fps;
    LiveTimings timings;
};

struct Failure {
    std::string text;
    bool kill_ffmpeg = true;
};

std::string frames_behind_text(double lag) {
    std::uint64_t behind = 0;
    if (lag >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        behind = std::numeric_limits<std::uint64_t>::max();
    else if (lag > 0)
        behind = static_cast<std::uint64_t>(lag);
    return fmt::format("el encoder o la red no siguen el ritmo ({} frames atrás)", behind);
}

// The live checks, in order: the capture's error, the encoder's end, the lag. A pipe
// error alone is not the capture's: when ffmpeg ends, the writers' broken pipes follow,
// and the encoder's end is what the session reports.
std::optional<Failure> live_failure(const Watch& watch, WatchdogLag& lag_rule, Clock::time_point w0,
                                    std::uint64_t frames0) {
    if (auto error = watch.capture_error_slot->get())
        return Failure{fmt::format("la captura falló durante la grabación: {}", *error)};
    if (auto code = exited(watch.ffmpeg))
        return Failure{fmt::format("ffmpeg murió durante la grabación ({})", exit_status_text(*code)), false};
    const double lag = lag_rule.observe(Clock::now() - w0, watch.frames_written->load() - frames0);
    if (lag_rule.too_far_behind(lag)) return Failure{frames_behind_text(lag)};
    return std::nullopt;
}

void run_watchdog(Watch watch) {
    // The lag counts from the frames flowing once the session is healthy, with the
    // health check's length of frames as margin.
    const auto w0 = Clock::now();
    const std::uint64_t frames0 = watch.frames_written->load();
    const double margin = std::chrono::duration<double>(watch.timings.health_ok).count() * watch.fps;
    WatchdogLag lag_rule(watch.fps, watch.timings.lag_window, margin);
    for (;;) {
        const bool stopped = !watch.stop_flag->sleep_for(watch.timings.watchdog_period) || watch.stop_flag->is_set();
        if (watch.stop_requested->load()) return;
        std::optional<Failure> failure;
        if (stopped) {
            // Not asked for: a sound device or the monitor ended the session, and stored why.
            auto error = watch.capture_error_slot->get();
            if (!error) error = watch.error_slot->get();
            if (!error) return;
            failure = Failure{fmt::format("la captura falló durante la grabación: {}", *error)};
        } else {
            failure = live_failure(watch, lag_rule, w0, frames0);
            if (!failure) continue;
        }
        if (watch.stop_requested->load()) return;
        failure->text = redact_stream_secrets(failure->text);
        log(failure->text);
        watch.error_slot->replace(failure->text);
        watch.stop_flag->set();
        if (failure->kill_ffmpeg) kill_only(watch.ffmpeg);
        emit_engine_event(watch.shell, "died", failure->text);
        return;
    }
}

}  // namespace

void emit_engine_event(webview::Shell& shell, std::string_view event, std::optional<std::string> reason) {
    nlohmann::ordered_json payload = {{"engine", "native"},
                                      {"event", event},
                                      {"reason", reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json()}};
    (void)shell.emit("recording:engine", payload);
}

double WatchdogLag::observe(std::chrono::duration<double> elapsed, std::uint64_t frames) {
    const double now = elapsed.count();
    const auto lag_between = [&](double since, std::uint64_t frames_then) {
        return (now - since) * fps_ - (static_cast<double>(frames) - static_cast<double>(frames_then));
    };
    // The window's reference is the newest sample at least one window old, else the
    // watchdog's start with no frames.
    if (samples_.empty()) samples_.emplace_back(0.0, 0);
    while (samples_.size() >= 2 && samples_[1].first <= now - window_.count()) samples_.pop_front();
    const double windowed = lag_between(samples_.front().first, samples_.front().second);
    samples_.emplace_back(now, frames);
    return std::min(lag_between(0.0, 0) - margin_, windowed);
}

std::expected<void, std::string> start(const CaptureEnvironment& env, obs::ObsState& state,
                                       const std::string& srt_address, const std::string& encoder, std::uint32_t fps,
                                       bool capture_cursor, const LiveTimings& timings) {
    auto stop_flag = std::make_shared<StopFlag>();
    auto error_slot = std::make_shared<ErrorSlot>();
    auto frames_written = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto stop_requested = std::make_shared<std::atomic<bool>>(false);
    const std::string shown_srt = srt_for_log(srt_address);

    auto monitor = pick_monitor();
    if (!monitor) return std::unexpected(monitor.error());

    auto source = state.prearmed_capture.with_lock([&](std::shared_ptr<PreArmedCapture>& slot)
                                                       -> std::expected<SessionCapture, std::string> {
        if (slot && !slot->stop_flag->is_set() && !slot->error_slot->get() && slot->monitor == monitor->monitor) {
            log(fmt::format("start: usando captura pre-armada (monitor '{}') enc={} fps={} srt={}", slot->monitor_name,
                            encoder, fps, shown_srt));
            return SessionCapture{slot->wgc_capture, slot->error_slot, false};
        }
        if (slot) {
            if (!slot->stop_flag->is_set() && !slot->error_slot->get())
                log("CS2 cambió de monitor desde el Ready; se descarta la captura pre-armada");
            auto discarded = std::move(slot);
            discarded->stop_flag->set();
            stop_wgc_capture(discarded->wgc_capture.control);
        }
        log(
            fmt::format("start: monitor='{}' ~{}x{} hdr={} enc={} fps={} cursor={} srt={} (captura propia, sin "
                        "pre-armado)",
                        monitor->name, monitor->width, monitor->height, flag_text(monitor->hdr), encoder, fps,
                        flag_text(capture_cursor), shown_srt));
        if (monitor->hdr) {
            log("ADVERTENCIA: el monitor está en HDR; la captura BGRA puede verse lavada. Recomendar desactivar HDR.");
            emit_engine_event(env.shell, "hdr-warning", std::string(kHdrWarning));
        }
        // The capture keeps a slot of its own beside the session's, so that the
        // writers' pipe errors are never taken for the capture's.
        auto capture_slot = std::make_shared<ErrorSlot>();
        auto own = start_wgc_capture(monitor->monitor, capture_cursor, stop_flag, capture_slot);
        if (!own) return std::unexpected(own.error());
        return SessionCapture{std::move(*own), std::move(capture_slot), true};
    });
    if (!source) return std::unexpected(source.error());

    const auto end_capture = [&] {
        stop_flag->set();
        if (source->owned) stop_wgc_capture(source->capture.control);
    };

    // The first frame gives the canvas size.
    const auto t0 = Clock::now();
    std::uint32_t width = 0, height = 0;
    for (;;) {
        auto info = source->capture.frame_info->with_lock([](FrameInfoValue& value) { return value; });
        if (info.first_frame_seen) {
            width = info.width;
            height = info.height;
            break;
        }
        std::optional<std::string> failure;
        if (auto error = source->error_slot->get())
            failure = fmt::format("captura falló antes del primer frame: {}", *error);
        else if (Clock::now() - t0 > timings.first_frame_limit)
            failure = "WGC no entregó ningún frame en 5s";
        if (failure) {
            end_capture();
            return std::unexpected(*failure);
        }
        std::this_thread::sleep_for(timings.first_frame_poll);
    }

    const std::uint64_t n = next_pipe_number.fetch_add(1);
    auto folder = platform::PipeFolder::create();
    if (!folder) {
        end_capture();
        return std::unexpected(fmt::format("creando pipe: {}", folder.error()));
    }
    std::shared_ptr<platform::PipeFolder> pipe_folder = std::move(*folder);
    const std::string video_name = pipe_folder->pipe_name(fmt::format("reelvane_vid_{}_{}", ::getpid(), n));
    const std::string audio_name = pipe_folder->pipe_name(fmt::format("reelvane_aud_{}_{}", ::getpid(), n));
    auto video_pipe = create_pipe_server(video_name);
    if (!video_pipe) {
        end_capture();
        return std::unexpected(video_pipe.error());
    }
    auto audio_pipe = create_pipe_server(audio_name);
    if (!audio_pipe) {
        end_capture();
        return std::unexpected(audio_pipe.error());
    }
    auto encoder_process =
        spawn_ffmpeg(env.settings.resource_dir(), encoder, fps, width, height, video_name, audio_name, srt_address);
    if (!encoder_process) {
        end_capture();
        return std::unexpected(encoder_process.error());
    }
    const SharedChild ffmpeg = encoder_process->child;
    const auto& bytes_sent = *encoder_process->bytes_sent;

    auto video = std::make_shared<ByteChannel>(kVideoChannelCapacity);
    auto audio = std::make_shared<ByteChannel>(kAudioChannelCapacity);
    spawn_pipe_writer(std::move(*video_pipe), video, "video", frames_written, error_slot, timings.pipe_connect);
    spawn_pipe_writer(std::move(*audio_pipe), audio, "audio", std::make_shared<std::atomic<std::uint64_t>>(0),
                      error_slot, timings.pipe_connect);
    start_audio(env.settings, audio, stop_flag, error_slot, AudioTimings{timings.audio_retry});
    spawn_video_pump(source->capture.latest_frame, source->capture.wgc_frames, fps, width, height, video, stop_flag);
    const auto t1 = Clock::now();

    // Ends what the start began; the reason is made after ffmpeg's last error lines are in.
    const auto fail_start_with = [&](const std::function<std::string()>& reason_of) -> std::unexpected<std::string> {
        end_capture();
        video->close();
        audio->close();
        auto tail = kill_ffmpeg_and_tail(ffmpeg);
        const std::string reason = reason_of();
        return std::unexpected(tail.empty() ? reason : fmt::format("{}. stderr: {}", reason, tail));
    };
    const auto fail_start = [&](const std::string& reason) { return fail_start_with([&] { return reason; }); };

    const auto encoder_end = [&](int code) {
        if (bytes_sent.load() == 0 && reports_failed_connection(*encoder_process->stderr_ring))
            return fmt::format("la dirección SRT {} no respondió (ffmpeg no pudo conectarse)", shown_srt);
        return fmt::format("ffmpeg terminó al arrancar ({})", exit_status_text(code));
    };

    // Healthy once frames reach ffmpeg and its output has taken bytes (so the address
    // answered) for at least `health_ok`.
    bool first_logged = false;
    for (;;) {
        std::this_thread::sleep_for(timings.health_poll);
        const auto since = Clock::now() - t1;
        if (auto code = exited(ffmpeg)) return fail_start_with([&] { return encoder_end(*code); });
        if (auto error = error_slot->get()) {
            // A broken pipe is what ffmpeg's own end looks like from our side: when it is
            // ending, its end is the reason.
            if (auto code = exit_within(ffmpeg, std::chrono::seconds(2)))
                return fail_start_with([&] { return encoder_end(*code); });
            return fail_start(fmt::format("captura falló al arrancar: {}", *error));
        }
        if (auto error = source->error_slot->get())
            return fail_start(fmt::format("captura falló al arrancar: {}", *error));
        if (frames_written->load() > 0) {
            if (!first_logged) {
                log(fmt::format("primer frame escrito al pipe ({} tras el spawn)", compact_duration(since)));
                first_logged = true;
            }
            if (since >= timings.health_ok && bytes_sent.load() > 0) break;
        }
        if (since >= timings.health_failure) {
            if (frames_written->load() == 0) return fail_start("el pipeline no arrancó (sin frames escritos en 6s)");
            return fail_start(
                fmt::format("la dirección SRT {} no recibió nada en 6s (ningún byte enviado)", shown_srt));
        }
    }

    log(fmt::format("health check OK: enc={}, {} frames en {}", encoder, frames_written->load(),
                    compact_duration(Clock::now() - t1)));
    std::thread(run_watchdog, Watch{env.shell, ffmpeg, stop_flag, stop_requested, frames_written, error_slot,
                                    source->error_slot, fps, timings})
        .detach();
    auto session = std::make_shared<NativeSession>();
    if (source->owned) session->own_capture = source->capture.control;
    session->stop_flag = stop_flag;
    session->stop_requested = stop_requested;
    session->ffmpeg = ffmpeg;
    session->frames_written = frames_written;
    session->error_slot = error_slot;
    session->started_at = Clock::now();
    session->pipe_folder = std::move(pipe_folder);
    state.native_session.with_lock([&](std::shared_ptr<NativeSession>& slot) { slot = std::move(session); });
    emit_engine_event(env.shell, "started", std::nullopt);
    log("sesión nativa iniciada");
    return {};
}

bool stop(obs::ObsState& state, StopMode mode, const LiveTimings& timings) {
    auto session = state.native_session.with_lock([](std::shared_ptr<NativeSession>& slot) { return std::move(slot); });
    if (!session) return false;
    log(fmt::format("stop: duración {}, frames {}", compact_duration(Clock::now() - session->started_at),
                    session->frames_written->load()));
    session->stop_requested->store(true);
    session->stop_flag->set();
    if (session->own_capture) stop_wgc_capture(*session->own_capture);
    if (mode == StopMode::Graceful) {
        const auto began = Clock::now();
        while (!exited(session->ffmpeg) && Clock::now() - began < timings.graceful_wait)
            std::this_thread::sleep_for(timings.graceful_poll);
    }
    session->ffmpeg->with_lock([](std::unique_ptr<platform::ChildProcess>& child) {
        if (!child) return;
        child->kill();
        child->wait();
    });
    return true;
}

}  // namespace reelvane::capture
