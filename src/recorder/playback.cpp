/*
 * Drives the game console and OBS through one item's demo playback and recording.
 * setup_demo_playback loads the demo and readies the console. use_video_name saves OBS's filename
 * format before replacing it. A ClipRecorder then records each clip by seeking, spectating,
 * starting or resuming OBS, letting the demo play and pausing again, and collects chapter lines;
 * its finish call prepares the chapter file. finish_recording stops OBS, waits for the file,
 * restores the console and the filename format, and writes the chapter file. DriverContext's
 * recording_started, saved_filename_format and chapter_file connect these calls, so they run in
 * this order.
 */
#include "recorder/playback.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "common/cancelled.h"
#include "common/log.h"
#include "game/console_commands.h"
#include "obs/obs_requests.h"
#include "recorder/job_events.h"
#include "recorder/job_items.h"
#include "recorder/record_settings.h"
#include "recorder/round_plan.h"
#include "recorder/video_names.h"

namespace reelvane::recorder {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Upper bound on the console text logged after a spectate command.
constexpr std::size_t kSpecEchoBytes = 2000;

// Sends `command`, then pauses; a cancel during the pause reads as "cancelado".
std::expected<void, std::string> send_then(DriverContext& driver, std::string_view command,
                                           std::chrono::duration<double> pause) {
    // A send failure is returned as it is; the pause after a successful send is scaled by
    // playback_scale.
    if (auto sent = driver.console.send(command); !sent) return sent;
    if (!driver.job.pause(pause)) return std::unexpected(std::string(kCancelled));
    return {};
}

void emit_step(DriverContext& driver, std::int64_t progress, std::string_view step_id, std::string_view key,
               std::string_view message) {
    // These steps come after the seven preparation steps, so they always report 7 of 7.
    emit_recording_progress(driver.job.shell, driver.queue_id, 7, 7, progress, step_id, key, message, json::object());
}

// The spectate command with the console text it brought, both in the debug log.
std::expected<void, std::string> send_spec_command(DriverContext& driver, std::string_view label,
                                                   const std::string& command) {
    const auto log = driver.job.debug_log();
    // The byte count is taken before sending, so the difference after the pause is what the
    // console produced meanwhile.
    const std::uint64_t before = driver.console.received_bytes();
    log.write(fmt::format("[spec] {} | envío: `{}` | telnet vivo={}", label, command, driver.console.alive()));
    if (auto sent = send_then(driver, command, 2s); !sent) return sent;
    // If the count is now below `before`, arrived is 0 instead of wrapping around as an unsigned
    // value.
    const std::uint64_t arrived = driver.console.received_bytes() - std::min(before, driver.console.received_bytes());
    // At most 2000 bytes of the newest console text are logged, trimmed; nothing left after
    // trimming is logged as no output.
    const std::string echo = trim_unicode_space(
        driver.console.tail(static_cast<std::size_t>(std::min<std::uint64_t>(arrived, kSpecEchoBytes))));
    if (echo.empty())
        log.write(fmt::format("[spec] {} | consola tras `{}`: <sin salida>", label, command));
    else
        log.write(fmt::format("[spec] {} | consola tras `{}`:\n{}\n[spec] ── fin consola ──", label, command,
                              marked_lines_for_log(echo)));
    return {};
}

// Deletes a video file that OBS reported, when it lies in the video output folder.
void discard_video(DriverContext& driver, const std::string& path) {
    // The comparison is purely lexical, with no file-system access. With folder /v, the path
    // /v/a.mp4 gives a.mp4 and is removed, while /x/a.mp4 gives ../x/a.mp4 and is kept. An empty
    // folder setting keeps everything.
    const auto folder = std::filesystem::path(record_video_output_path(driver.job.settings)).lexically_normal();
    const auto relative = std::filesystem::path(path).lexically_normal().lexically_relative(folder);
    if (folder.empty() || relative.empty() || relative == "." || *relative.begin() == "..") return;
    std::error_code error;
    // The error_code overload keeps removal failures from throwing; only an actual removal is
    // logged.
    if (std::filesystem::remove(path, error))
        driver.job.debug_log().write(fmt::format("[obs] vídeo descartado: {}", one_line_for_log(path)));
}

}  // namespace

std::expected<void, std::string> setup_demo_playback(DriverContext& driver, const DriverSteps& steps) {
    emit_step(driver, 78, steps.setup, "preparingCs2ForDemo", "Preparing CS2 for the demo");
    // A demo path that playdemo_command rejects fails the item before any command is sent.
    auto playdemo = game::playdemo_command(console_demo_path(driver.demo_path));
    if (!playdemo) return std::unexpected(playdemo.error());

    // Leaves any current game and clears the console before loading the demo, with a pause after
    // each step.
    if (auto sent = send_then(driver, "disconnect", 3s); !sent) return sent;
    if (auto sent = send_then(driver, "clearall", 2s); !sent) return sent;
    if (auto sent = driver.console.send(*playdemo); !sent) return sent;
    // Waits until the demo has loaded; a cancel stops the wait.
    if (auto loaded = game::wait_demo_loaded(driver.job.debug_log(), driver.console, driver.job.state.cancel_requested,
                                             driver.job.state.game_image);
        !loaded)
        return loaded;
    if (!driver.job.pause(2s)) return std::unexpected(std::string(kCancelled));
    if (auto sent = send_then(driver, "demoui", 1s); !sent) return sent;
    // The browser source is refreshed once the demo UI has been opened.
    obs::refresh_browser_source(driver.job.obs, "Navegador");
    if (!driver.job.pause(1s)) return std::unexpected(std::string(kCancelled));
    // The mouse buttons are unbound and the clock and timescale values are set; finish_recording's
    // own list sets them back afterwards.
    for (const char* command : {"unbind mouse2", "unbind mouse1", "cl_clock_correction 0", "demo_timescale 1",
                                "host_timescale 1", "host_framerate 0"})
        if (auto sent = driver.console.send(command); !sent) return sent;
    return {};
}

std::expected<void, std::string> use_video_name(DriverContext& driver, const std::string& video_name) {
    // The current format is saved before it is overwritten so that finish_recording can restore
    // it; it stays saved even when setting the new one fails.
    driver.saved_filename_format = obs::get_obs_filename_format(driver.job.obs);
    return obs::set_obs_filename_format(driver.job.obs, video_name);
}

// The "startingRecording" event at 80 is sent once per recorder, when it is built.
ClipRecorder::ClipRecorder(DriverContext& driver, const DriverSteps& steps,
                           std::chrono::milliseconds pause_after_demo_pause)
    : driver_(driver), steps_(steps), pause_after_demo_pause_(pause_after_demo_pause) {
    emit_step(driver_, 80, steps_.start, "startingRecording", "Starting recording");
}

std::expected<ClipRecorder::Outcome, std::string> ClipRecorder::record(const Clip& clip, bool last) {
    // A cancel in any pause stops the clip where it is, and so does a command that failed
    // because the cancel has just ended the game; the finishing step follows.
    auto step = [&](std::string_view command, std::chrono::duration<double> pause) -> std::expected<bool, std::string> {
        if (auto sent = driver_.console.send(command); !sent) {
            if (driver_.job.cancelled()) return false;
            return std::unexpected(sent.error());
        }
        return driver_.job.pause(pause);
    };
    const auto log = driver_.job.debug_log();

    // Each clip pauses the demo, waits the caller's chosen time, then seeks to the clip's start
    // tick and waits 2 s.
    auto paused = step("demo_pause", pause_after_demo_pause_);
    if (!paused) return std::unexpected(paused.error());
    if (!*paused) return Outcome::Cancelled;
    auto sought = step(fmt::format("demo_gototick {}", clip.start_tick), 2s);
    if (!sought) return std::unexpected(sought.error());
    if (!*sought) return Outcome::Cancelled;

    // Whether this is the first clip depends on DriverContext.recording_started, not on this
    // recorder, so OBS is started only once for the item.
    const bool first = !driver_.recording_started;
    if (first) {
        // spec_mode 1 is sent only before the item's first spectate command.
        log.write("[spec] primer gototick → envío: `spec_mode 1`");
        auto mode = step("spec_mode 1", 300ms);
        if (!mode) return std::unexpected(mode.error());
        if (!*mode) return Outcome::Cancelled;
    }
    const std::string label = one_line_for_log(clip.debug_label);
    // A spectate failure counts as a cancel when it came from a cancelled pause or the job was
    // cancelled in the meantime.
    if (auto spectated = send_spec_command(driver_, label, spec_player_command(clip.target)); !spectated) {
        if (spectated.error() == kCancelled || driver_.job.cancelled()) return Outcome::Cancelled;
        return std::unexpected(spectated.error());
    }

    // No recording is started or resumed for a cancelled job.
    if (driver_.job.cancelled()) return Outcome::Cancelled;
    if (clip.on_start) clip.on_start();
    // recording_started is set only after OBS confirms the start, so a failed start leaves it
    // false, and finish_recording then treats any file as not the item's.
    if (first) {
        if (auto started = obs::start_obs_record(driver_.job.obs, driver_.job.timings.record_start); !started)
            return std::unexpected(started.error());
        driver_.recording_started = true;
    } else if (auto resumed = obs::resume_obs_record(driver_.job.obs); !resumed) {
        return std::unexpected(resumed.error());
    }
    // The chapter's time is the video recorded before this clip; clips of 12 s and 8 s get
    // chapters at 0 s and 12 s.
    chapters_.push_back(fmt::format("{} {}", chapter_time(recorded_seconds_), clip.chapter_label));

    auto resumed = step("demo_resume", 300ms);
    if (!resumed) return std::unexpected(resumed.error());
    if (!*resumed) return Outcome::Cancelled;

    // The demo plays in 1 s slices, with a progress callback after each. For 2.5 s, the slices are
    // 1, 1 and 0.5, and on_wait receives 40, 80 and 100.
    const double duration = clip_seconds(clip.start_tick, clip.end_tick);
    double remaining = duration;
    // A clip whose duration is zero or negative skips the loop entirely.
    while (remaining > 0 && !driver_.job.cancelled()) {
        const double slice = std::min(remaining, 1.0);
        if (!driver_.job.pause(std::chrono::duration<double>(slice))) break;
        remaining -= slice;
        const auto percent = duration > 0 ? static_cast<std::int64_t>((duration - remaining) / duration * 100) : 100;
        if (clip.on_wait) clip.on_wait(percent);
    }
    // A cancel during playback returns without counting the clip's seconds, leaving OBS recording
    // for finish_recording to stop.
    if (driver_.job.cancelled()) return Outcome::Cancelled;

    // A clip's seconds are added only once it has played in full.
    recorded_seconds_ += duration;
    // Between clips, OBS is paused before the demo, so the next seek is not recorded; the last
    // clip leaves both running until finish_recording.
    if (!last) {
        if (auto paused_record = obs::pause_obs_record(driver_.job.obs); !paused_record)
            return std::unexpected(paused_record.error());
        auto demo_paused = step("demo_pause", 300ms);
        if (!demo_paused) return std::unexpected(demo_paused.error());
        if (!*demo_paused) return Outcome::Cancelled;
    }
    return Outcome::Recorded;
}

void ClipRecorder::finish(const std::string& video_name, std::optional<std::string> header) {
    emit_step(driver_, 95, steps_.finish, "finishingRecording", "Finishing recording");
    // Without any chapter there is no chapter file. The header is placed directly before the first
    // chapter, so it must end with its own line break.
    if (chapters_.empty()) return;
    std::string content = header.value_or("");
    for (std::size_t i = 0; i < chapters_.size(); ++i) {
        if (i > 0) content += '\n';
        content += chapters_[i];
    }
    // The chapter file goes in the video output folder under the video name with ".txt"; it is
    // written only by finish_recording.
    driver_.chapter_file = DriverContext::ChapterFile{
        std::filesystem::path(record_video_output_path(driver_.job.settings)) / (video_name + ".txt"),
        std::move(content)};
}

std::expected<void, std::string> finish_recording(DriverContext& driver) {
    // The wait for the file runs only when the stop returned a path; a failed stop becomes the
    // error directly.
    const auto path = obs::stop_obs_record(driver.job.obs);
    std::expected<void, std::string> stopped;
    if (!path)
        stopped = std::unexpected(path.error());
    else
        stopped = obs::wait_obs_record_finished(driver.job.obs, driver.job.timings.record_finish_limit,
                                                driver.job.timings.record_finish_poll);
    // The console is restored whatever OBS did; send results are ignored because the game may
    // already be gone.
    for (const char* command : {"bind \"MOUSE2\" \"+attack2\"", "bind \"MOUSE1\" \"+attack\"", "cl_clock_correction 1",
                                "demo_timescale 1", "host_timescale 1", "host_framerate 0"})
        (void)driver.console.send(command);
    // OBS's earlier filename format is restored only when use_video_name saved one.
    if (driver.saved_filename_format) (void)obs::set_obs_filename_format(driver.job.obs, *driver.saved_filename_format);
    // A file whose output ran only after its start had been given up is no video of the
    // item and goes. A file that OBS could not finish stays: what OBS wrote may still play.
    if (path && !driver.recording_started) discard_video(driver, *path);
    // No recording was started for the item, so a failed stop or an unfinished file is not an
    // error.
    if (!driver.recording_started) return {};
    if (!stopped)
        return std::unexpected(
            fmt::format("OBS no terminó el vídeo; lo que grabó queda en la carpeta de vídeos, quizá incompleto: {}",
                        stopped.error()));
    // The chapter file is written only after OBS has finished the video.
    if (driver.chapter_file)
        std::ofstream(driver.chapter_file->path, std::ios::binary | std::ios::trunc) << driver.chapter_file->content;
    return {};
}

}  // namespace reelvane::recorder
