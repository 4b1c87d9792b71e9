// The live session's video path under load: the X11 screen capture of a 1920x1080
// monitor, the frame pump at 60 fps and the video pipe writer feeding the real ffmpeg,
// started with the session's own argument list (x264) and streaming to a loopback SRT
// listener, or (--ffmpeg=copy) only reading the frames, which leaves the encoder's pace
// out. The sound pipe gets 10 ms of silence every 10 ms, as the mixer sends it.
//
// After a warm-up (the session's health check takes as long), it measures for the given
// time: frames written over frames expected; the largest lag, i.e. how far the newest
// written frame is behind the schedule at the moment it is written; and the CPU time of
// this process (capture, pump, writers) per frame written.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "capture/encoder_process.h"
#include "capture/pipes.h"
#include "capture/screen_capture.h"
#include "capture/video_pump.h"
#include "obs_test_support.h"
#include "platform/named_pipe.h"
#include "private_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace reelvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kDefaultSeconds = 60;
constexpr auto kWarmUp = 3s;
constexpr auto kPoll = 2ms;
constexpr double kGoalShare = 0.995;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User and system time of another process so far, from /proc.
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What ffmpeg does with the frames: the session's encoding and stream, or only reading
// them (so the figures show this process's path without the encoder's pace).
enum class Reader { Session, Copy };

struct Options {
    int seconds = kDefaultSeconds;
    Reader reader = Reader::Session;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        constexpr std::string_view seconds = "--seconds=";
        if (arg == "--ffmpeg=session") {
            options.reader = Reader::Session;
        } else if (arg == "--ffmpeg=copy") {
            options.reader = Reader::Copy;
        } else if (arg.starts_with(seconds)) {
            auto value = arg.substr(seconds.size());
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.seconds);
            if (error != std::errc{} || end != value.data() + value.size() || options.seconds < 1)
                return std::unexpected(fmt::format("bad number of seconds {}", value));
        } else {
            return std::unexpected(fmt::format("unknown argument {}", arg));
        }
    }
    return options;
}

// ffmpeg that reads both pipes as the session's ffmpeg does and throws the frames away.
std::expected<capture::SharedChild, std::string> spawn_copying_ffmpeg(std::uint32_t width, std::uint32_t height,
                                                                      const std::string& video_pipe,
                                                                      const std::string& audio_pipe) {
    auto child = platform::ChildProcess::spawn(
        {.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-probesize", "32", "-analyzeduration", "0",
                  "-f", "rawvideo", "-pix_fmt", "bgra", "-video_size", fmt::format("{}x{}", width, height),
                  "-framerate", std::to_string(kFps), "-i", video_pipe, "-probesize", "32", "-analyzeduration", "0",
                  "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", audio_pipe, "-map", "0:v", "-map", "1:a", "-c",
                  "copy", "-f", "null", "-"}});
    if (!child) return std::unexpected(child.error());
    return std::make_shared<Locked<std::unique_ptr<platform::ChildProcess>>>(std::move(*child));
}

struct Figures {
    std::uint64_t written = 0;
    double expected = 0;
    double largest_lag = 0;  // frames
    double cpu = 0;          // seconds of this process
    double ffmpeg_cpu = 0;   // seconds of ffmpeg
    double elapsed = 0;      // seconds
};

int fail(std::string_view what) {
    fmt::print(stderr, "capture_bench: {}\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        fmt::print(stderr,
                   "capture_bench: {}\nusage: capture_bench [--seconds=N] [--ffmpeg=session|copy]  (default {} s, "
                   "session)\n",
                   options.error(), kDefaultSeconds);
        return 2;
    }
    auto display = PrivateDisplay::start(fmt::format("{}x{}x24", kWidth, kHeight));
    if (!display) return fail("Xvfb did not start");

    obs::testing::TempDir dir;
    const fs::path resources = dir.path() / "app";
    fs::create_directories(resources / "ffmpeg");
    fs::create_symlink("/usr/bin/ffmpeg", resources / "ffmpeg/ffmpeg");

    // The far end: an SRT listener that receives the stream and throws it away.
    const auto port = obs::testing::free_port();
    auto listener = platform::ChildProcess::spawn(
        {.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                  fmt::format("srt://127.0.0.1:{}?mode=listener", port), "-c", "copy", "-f", "null", "-"}});
    if (!listener) return fail(listener.error());
    std::this_thread::sleep_for(300ms);

    auto stop_flag = std::make_shared<StopFlag>();
    auto error_slot = std::make_shared<ErrorSlot>();
    auto monitor = capture::pick_monitor();
    if (!monitor) return fail(monitor.error());
    auto capture = capture::start_wgc_capture(monitor->monitor, true, stop_flag, error_slot);
    if (!capture) return fail(capture.error());
    const auto first_frame_limit = Clock::now() + 5s;
    capture::FrameInfoValue info;
    while (!(info = capture->frame_info->with_lock([](auto& value) { return value; })).first_frame_seen) {
        if (Clock::now() > first_frame_limit) return fail("no captured frame in 5 s");
        std::this_thread::sleep_for(20ms);
    }
    if (info.width != kWidth || info.height != kHeight)
        return fail(fmt::format("the monitor is {}x{}, not {}x{}", info.width, info.height, kWidth, kHeight));

    auto folder = platform::PipeFolder::create();
    if (!folder) return fail(folder.error());
    const std::string video_name = (*folder)->pipe_name("bench_vid");
    const std::string audio_name = (*folder)->pipe_name("bench_aud");
    auto video_pipe = capture::create_pipe_server(video_name);
    auto audio_pipe = capture::create_pipe_server(audio_name);
    if (!video_pipe || !audio_pipe) return fail(video_pipe ? audio_pipe.error() : video_pipe.error());
    auto ffmpeg = options->reader == Reader::Session
                      ? capture::spawn_ffmpeg(resources, "x264", kFps, info.width, info.height, video_name, audio_name,
                                              fmt::format("srt://127.0.0.1:{}", port))
                            .transform([](const capture::EncoderProcess& process) { return process.child; })
                      : spawn_copying_ffmpeg(info.width, info.height, video_name, audio_name);
    if (!ffmpeg) return fail(ffmpeg.error());
    const pid_t ffmpeg_pid = (*ffmpeg)->with_lock([](auto& child) { return child->pid(); });

    auto frames_written = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto video = std::make_shared<capture::ByteChannel>(4);
    auto audio = std::make_shared<capture::ByteChannel>(100);
    capture::spawn_pipe_writer(std::move(*video_pipe), video, "video", frames_written, error_slot);
    capture::spawn_pipe_writer(std::move(*audio_pipe), audio, "audio", std::make_shared<std::atomic<std::uint64_t>>(0),
                               error_slot);
    std::thread silence([audio, stop_flag] {
        auto deadline = Clock::now();
        while (!stop_flag->is_set()) {
            deadline += 10ms;
            std::this_thread::sleep_until(deadline);
            if (!audio->send(capture::make_chunk(capture::Bytes(1920, 0)))) break;
        }
        audio->close();
    });
    capture::spawn_video_pump(capture->latest_frame, capture->wgc_frames, kFps, info.width, info.height, video,
                              stop_flag);

    const auto healthy_limit = Clock::now() + 6s;
    while (frames_written->load() == 0) {
        if (Clock::now() > healthy_limit) return fail("no frame written in 6 s");
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(kWarmUp);

    // The schedule starts at a write, so a path that keeps up stays near a lag of 0.
    Figures figures;
    std::uint64_t seen = frames_written->load();
    while (frames_written->load() == seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto m0 = Clock::now();
    const std::uint64_t c0 = frames_written->load();
    const double cpu0 = cpu_seconds();
    const double ffmpeg_cpu0 = process_cpu_seconds(ffmpeg_pid);
    seen = c0;
    const auto end = m0 + std::chrono::seconds(options->seconds);
    std::optional<std::string> failure;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        const std::uint64_t count = frames_written->load();
        if (count != seen) {
            seen = count;
            const double due = std::chrono::duration<double>(now - m0).count() * kFps;
            figures.largest_lag = std::max(figures.largest_lag, due - static_cast<double>(count - c0));
        }
        if (auto error = error_slot->get()) {
            failure = *error;
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    const auto m1 = Clock::now();
    figures.written = frames_written->load() - c0;
    figures.cpu = cpu_seconds() - cpu0;
    figures.ffmpeg_cpu = process_cpu_seconds(ffmpeg_pid) - ffmpeg_cpu0;
    figures.elapsed = std::chrono::duration<double>(m1 - m0).count();
    figures.expected = figures.elapsed * kFps;

    stop_flag->set();
    capture::stop_wgc_capture(capture->control);
    silence.join();
    const std::string tail = capture::kill_ffmpeg_and_tail(*ffmpeg);
    if (failure) return fail(fmt::format("the session failed: {} (ffmpeg: {})", *failure, tail));

    const double share = figures.written / figures.expected;
    const double period_ms = 1000.0 / kFps;
    fmt::print("live video path: {}x{} at {} fps into ffmpeg {}, {:.1f} s measured\n", kWidth, kHeight, kFps,
               options->reader == Reader::Session ? "encoding as in a session (x264 to SRT)" : "only reading",
               figures.elapsed);
    fmt::print("  frames written / expected: {} / {:.0f} = {:.2f} %   (goal at least {:.1f} %)\n", figures.written,
               figures.expected, share * 100, kGoalShare * 100);
    fmt::print("  largest lag: {:.2f} frames = {:.1f} ms   (goal under 1 frame = {:.1f} ms)\n", figures.largest_lag,
               figures.largest_lag * period_ms, period_ms);
    fmt::print("  CPU of this process per frame: {:.2f} ms   ({:.0f} % of one core)\n",
               figures.cpu / std::max<std::uint64_t>(figures.written, 1) * 1000, figures.cpu / figures.elapsed * 100);
    fmt::print("  CPU of ffmpeg per frame: {:.2f} ms   ({:.0f} % of one core)\n",
               figures.ffmpeg_cpu / std::max<std::uint64_t>(figures.written, 1) * 1000,
               figures.ffmpeg_cpu / figures.elapsed * 100);
    const bool met = share >= kGoalShare && figures.largest_lag < 1.0;
    fmt::print("  goal {}\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
