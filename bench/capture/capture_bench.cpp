// The live session's video path under load: the X11 screen capture of a 1920x1080
// monitor, the frame pump at 60 fps and the video pipe writer feeding the real ffmpeg.
// --ffmpeg=copy: ffmpeg only reads the frames, which leaves the encoder's pace out, and
// ffmpeg's own X11 grabber (x11grab, same display, size and rate, its raw frames read
// from a pipe) runs in turns with ours, A B A B, for the ratio of our CPU per frame over
// x11grab's. --ffmpeg=session: ffmpeg is started with the session's own argument list
// (x264) and streams to a loopback SRT listener. The sound pipe gets 10 ms of silence
// every 10 ms, as the mixer sends it.
//
// After a warm-up (the session's health check takes as long), each run measures for the
// given time: frames delivered over frames expected; the largest lag, i.e. how far the
// newest delivered frame is behind the schedule at the moment it is delivered, and how
// many frames were delivered more than one period behind it (one spike or a drift); and
// the CPU time of the grabbing process (this one: capture, pump, writers; or x11grab's
// ffmpeg) per frame.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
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
    std::uint64_t late = 0;  // frames delivered more than one period behind the schedule
    double cpu = 0;          // seconds of the grabbing process (this one, or x11grab's ffmpeg)
    double sink_cpu = 0;     // seconds of the ffmpeg that takes the frames (our path only)
    double elapsed = 0;      // seconds

    double share() const { return expected > 0 ? written / expected : 0; }
    double cpu_per_frame_ms() const { return cpu / std::max<std::uint64_t>(written, 1) * 1000; }
    void add(const Figures& other) {
        written += other.written;
        expected += other.expected;
        largest_lag = std::max(largest_lag, other.largest_lag);
        late += other.late;
        cpu += other.cpu;
        sink_cpu += other.sink_cpu;
        elapsed += other.elapsed;
    }
};

// Watches a counter of frames delivered for `seconds` after the warm-up: the share of the
// frames due at 60 fps, the largest lag (how far the newest frame is behind the schedule
// when it arrives; the schedule starts at a delivery), the frames that arrived more than one
// period behind it, and the CPU time that `cpu` reports.
// Stops early with the error `failed` reports.
std::expected<Figures, std::string> measure(const std::atomic<std::uint64_t>& delivered, int seconds,
                                            const std::function<double()>& cpu,
                                            const std::function<std::optional<std::string>()>& failed) {
    const auto healthy_limit = Clock::now() + 6s;
    while (delivered.load() == 0) {
        if (auto error = failed()) return std::unexpected(*error);
        if (Clock::now() > healthy_limit) return std::unexpected(std::string("no frame delivered in 6 s"));
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(kWarmUp);
    Figures figures;
    std::uint64_t seen = delivered.load();
    while (delivered.load() == seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto m0 = Clock::now();
    const std::uint64_t c0 = delivered.load();
    const double cpu0 = cpu();
    seen = c0;
    const auto end = m0 + std::chrono::seconds(seconds);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        const std::uint64_t count = delivered.load();
        if (count != seen) {
            const double due = std::chrono::duration<double>(now - m0).count() * kFps;
            const double lag = due - static_cast<double>(count - c0);
            figures.largest_lag = std::max(figures.largest_lag, lag);
            // The frames that came since the last look are judged with the newest.
            if (lag >= 1.0) figures.late += count - seen;
            seen = count;
        }
        if (auto error = failed()) return std::unexpected(*error);
        std::this_thread::sleep_for(kPoll);
    }
    figures.written = delivered.load() - c0;
    figures.cpu = cpu() - cpu0;
    figures.elapsed = std::chrono::duration<double>(Clock::now() - m0).count();
    figures.expected = figures.elapsed * kFps;
    return figures;
}

// Our path: screen capture, frame pump and video pipe writer into ffmpeg, which only
// reads the frames or encodes them as a session does.
std::expected<Figures, std::string> measure_ours(Reader reader, int seconds, const fs::path& resources,
                                                 std::uint16_t srt_port) {
    auto stop_flag = std::make_shared<StopFlag>();
    auto error_slot = std::make_shared<ErrorSlot>();
    auto monitor = capture::pick_monitor();
    if (!monitor) return std::unexpected(monitor.error());
    auto capture = capture::start_wgc_capture(monitor->monitor, true, stop_flag, error_slot);
    if (!capture) return std::unexpected(capture.error());
    const auto end_capture = [&] {
        stop_flag->set();
        capture::stop_wgc_capture(capture->control);
    };
    const auto first_frame_limit = Clock::now() + 5s;
    capture::FrameInfoValue info;
    while (!(info = capture->frame_info->with_lock([](auto& value) { return value; })).first_frame_seen) {
        if (Clock::now() > first_frame_limit) {
            end_capture();
            return std::unexpected(std::string("no captured frame in 5 s"));
        }
        std::this_thread::sleep_for(20ms);
    }
    if (info.width != kWidth || info.height != kHeight) {
        end_capture();
        return std::unexpected(
            fmt::format("the monitor is {}x{}, not {}x{}", info.width, info.height, kWidth, kHeight));
    }

    auto folder = platform::PipeFolder::create();
    if (!folder) return end_capture(), std::unexpected(folder.error());
    const std::string video_name = (*folder)->pipe_name("bench_vid");
    const std::string audio_name = (*folder)->pipe_name("bench_aud");
    auto video_pipe = capture::create_pipe_server(video_name);
    auto audio_pipe = capture::create_pipe_server(audio_name);
    if (!video_pipe || !audio_pipe) return end_capture(), std::unexpected(video_pipe ? audio_pipe.error() : video_pipe.error());
    std::expected<capture::SharedChild, std::string> ffmpeg = std::unexpected(std::string());
    if (reader == Reader::Session) {
        auto session = capture::spawn_ffmpeg(resources, "x264", kFps, info.width, info.height, video_name, audio_name,
                                             fmt::format("srt://127.0.0.1:{}", srt_port));
        ffmpeg = session ? std::expected<capture::SharedChild, std::string>(session->child)
                         : std::unexpected(session.error());
    } else {
        ffmpeg = spawn_copying_ffmpeg(info.width, info.height, video_name, audio_name);
    }
    if (!ffmpeg) return end_capture(), std::unexpected(ffmpeg.error());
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

    const double sink0 = process_cpu_seconds(ffmpeg_pid);
    auto figures = measure(*frames_written, seconds, cpu_seconds, [&] { return error_slot->get(); });
    const double sink1 = process_cpu_seconds(ffmpeg_pid);
    end_capture();
    silence.join();
    const std::string tail = capture::kill_ffmpeg_and_tail(*ffmpeg);
    if (!figures) return std::unexpected(fmt::format("the session failed: {} (ffmpeg: {})", figures.error(), tail));
    figures->sink_cpu = sink1 - sink0;
    return figures;
}

// The peer: ffmpeg's own X11 grabber on the same display at the same size and rate,
// writing the raw frames into a pipe that this process reads and throws away, as the
// reading ffmpeg does with ours.
std::expected<Figures, std::string> measure_x11grab(const std::string& display, int seconds) {
    auto child = platform::ChildProcess::spawn(
        {.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate",
                  std::to_string(kFps), "-video_size", fmt::format("{}x{}", kWidth, kHeight), "-i", display, "-c:v",
                  "copy", "-f", "rawvideo", "pipe:1"},
         .out = platform::Stdio::Pipe});
    if (!child) return std::unexpected(child.error());
    const pid_t pid = (*child)->pid();
    const int fd = (*child)->stdout_fd();
    constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;
    std::atomic<std::uint64_t> frames{0};
    std::thread drain([fd, &frames] {
        std::vector<char> buffer(1 << 20);
        std::size_t bytes = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            bytes += static_cast<std::size_t>(n);
            frames.store(bytes / kFrameBytes);
        }
    });
    auto figures = measure(frames, seconds, [pid] { return process_cpu_seconds(pid); },
                           [&]() -> std::optional<std::string> {
                               if ((*child)->running()) return std::nullopt;
                               return std::string("x11grab's ffmpeg ended");
                           });
    (*child)->kill();
    (*child)->wait();
    drain.join();
    return figures;
}

void print_row(std::string_view name, const Figures& figures) {
    fmt::print("  {:<8} frames {} / {:.0f} = {:6.2f} %   largest lag {:.2f} frames = {:.1f} ms ({} frames over a "
               "period late)   CPU {:.2f} ms a frame ({:.0f} % of one core)",
               name, figures.written, figures.expected, figures.share() * 100, figures.largest_lag,
               figures.largest_lag * 1000.0 / kFps, figures.late, figures.cpu_per_frame_ms(),
               figures.cpu / figures.elapsed * 100);
    if (figures.sink_cpu > 0)
        fmt::print("; ffmpeg {:.2f} ms a frame", figures.sink_cpu / std::max<std::uint64_t>(figures.written, 1) * 1000);
    fmt::print("\n");
}

bool meets_goal(const Figures& figures) { return figures.share() >= kGoalShare && figures.largest_lag < 1.0; }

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

    if (options->reader == Reader::Session) {
        // The far end: an SRT listener that receives the stream and throws it away.
        const auto port = obs::testing::free_port();
        auto listener = platform::ChildProcess::spawn(
            {.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                      fmt::format("srt://127.0.0.1:{}?mode=listener", port), "-c", "copy", "-f", "null", "-"}});
        if (!listener) return fail(listener.error());
        std::this_thread::sleep_for(300ms);
        auto figures = measure_ours(Reader::Session, options->seconds, resources, port);
        if (!figures) return fail(figures.error());
        fmt::print("live video path: {}x{} at {} fps into ffmpeg encoding as in a session (x264 to SRT), {:.1f} s "
                   "measured\n",
                   kWidth, kHeight, kFps, figures->elapsed);
        print_row("ours", *figures);
        const bool met = meets_goal(*figures);
        fmt::print("  goal (frames at least {:.1f} %, largest lag under 1 frame) {}\n", kGoalShare * 100,
                   met ? "met" : "MISSED");
        return met ? 0 : 1;
    }

    // Ours and ffmpeg's own grabber in turns, A B A B, each turn half the time.
    const int turn = std::max(1, options->seconds / 2);
    fmt::print("live video path: {}x{} at {} fps into ffmpeg only reading, beside ffmpeg's x11grab on the same "
               "display, turns of {} s\n",
               kWidth, kHeight, kFps, turn);
    Figures ours, peer;
    for (int round = 0; round < 2; ++round) {
        auto a = measure_ours(Reader::Copy, turn, resources, 0);
        if (!a) return fail(a.error());
        print_row("ours", *a);
        ours.add(*a);
        auto b = measure_x11grab(display->name(), turn);
        if (!b) return fail(b.error());
        print_row("x11grab", *b);
        peer.add(*b);
    }
    fmt::print("  in all:\n");
    print_row("ours", ours);
    print_row("x11grab", peer);
    const double ratio = ours.cpu_per_frame_ms() / std::max(peer.cpu_per_frame_ms(), 1e-9);
    fmt::print("  our CPU per frame / x11grab's: {:.2f}   (goal at most 1.00)\n", ratio);
    const bool met = meets_goal(ours) && ratio <= 1.0;
    fmt::print("  goal (ours: frames at least {:.1f} %, largest lag under 1 frame, CPU per frame at most "
               "x11grab's) {}\n",
               kGoalShare * 100, met ? "met" : "MISSED");
    return met ? 0 : 1;
}
