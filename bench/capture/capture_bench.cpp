// The live session's video path under load: the X11 screen capture of a 1920x1080
// monitor, the frame pump at 60 fps and the video pipe writer feeding the real ffmpeg.
// --ffmpeg=copy: ffmpeg only reads the frames, which leaves the encoder's pace out, and
// ffmpeg's own X11 grabber (x11grab, same display, size and rate) runs in turns with ours,
// A B C A B C: its raw frames counted by a thread here (the grabber at its best, for the
// ratio of our CPU per frame over x11grab's), then going into the same kind of reading
// ffmpeg as ours (what that reader does to any grabber's timing). --ffmpeg=session: ffmpeg
// is started with the session's own argument list (x264) and streams to a loopback SRT
// listener. The reading ffmpeg's sound pipe gets 10 ms of silence every 10 ms, as the
// mixer sends it. Every ffmpeg here, x11grab included, runs with the environment that the
// session gives its ffmpeg (glibc's malloc settings), so the rows compare the grabbers and
// not the state of the reader's memory.
//
// After a warm-up (the session's health check takes as long), each run measures for the
// given time: frames delivered (whole in the reading ffmpeg's pipe) over frames expected;
// the largest lag, i.e. how far the newest delivered frame is behind the schedule at the
// moment it is delivered, and how many frames were delivered more than one period behind
// it (one spike or a drift); the longest pause of the measuring loop's own 2 ms poll, which
// shows a machine that stopped running this process; and the CPU time of the grabbing
// process (this one: capture, pump, writers; or x11grab's ffmpeg) and of the reading
// ffmpeg per frame, and the reading ffmpeg's page faults per frame.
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
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/encoder_process.h"
#include "capture/ffmpeg_environment.h"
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

struct ProcessCounters {
    double cpu = 0;            // seconds of user and system time
    std::uint64_t faults = 0;  // page faults, minor and major
};

// What another process has used so far, from /proc (zeros once it is gone).
ProcessCounters process_counters(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    ProcessCounters counters;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 10 || i == 12) counters.faults += std::stoull(field);  // minflt, majflt
        if (i >= 14) ticks += std::stod(field);                         // utime, stime
    }
    counters.cpu = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return counters;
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

// Bytes a process has written so far ("wchar" in /proc).
std::uint64_t process_bytes_written(pid_t pid) {
    std::ifstream io(fmt::format("/proc/{}/io", pid));
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// The ffmpeg that takes one turn's frames as the session's ffmpeg takes them: raw BGRA
// from a video FIFO and the sound from a second pipe, fed 10 ms of silence every 10 ms.
// It only reads them (copy) or encodes them as a session does (x264 to the SRT port).
class ReadingFfmpeg {
public:
    static std::expected<std::unique_ptr<ReadingFfmpeg>, std::string> start(Reader reader, const fs::path& resources,
                                                                            std::uint16_t srt_port,
                                                                            std::shared_ptr<ErrorSlot> error_slot) {
        auto folder = platform::PipeFolder::create();
        if (!folder) return std::unexpected(folder.error());
        std::unique_ptr<ReadingFfmpeg> self(new ReadingFfmpeg(std::move(*folder)));
        const std::string audio_name = self->folder_->pipe_name("bench_aud");
        auto video_pipe = capture::create_pipe_server(self->video_name_);
        if (!video_pipe) return std::unexpected(video_pipe.error());
        auto audio_pipe = capture::create_pipe_server(audio_name);
        if (!audio_pipe) return std::unexpected(audio_pipe.error());
        self->video_pipe_ = std::move(*video_pipe);
        if (reader == Reader::Session) {
            auto session = capture::spawn_ffmpeg(resources, "x264", kFps, kWidth, kHeight, self->video_name_,
                                                 audio_name, fmt::format("srt://127.0.0.1:{}", srt_port));
            if (!session) return std::unexpected(session.error());
            self->child_ = session->child;
        } else {
            auto child = platform::ChildProcess::spawn({.argv = {"/usr/bin/ffmpeg",
                                                                 "-hide_banner",
                                                                 "-loglevel",
                                                                 "error",
                                                                 "-probesize",
                                                                 "32",
                                                                 "-analyzeduration",
                                                                 "0",
                                                                 "-f",
                                                                 "rawvideo",
                                                                 "-pix_fmt",
                                                                 "bgra",
                                                                 "-video_size",
                                                                 fmt::format("{}x{}", kWidth, kHeight),
                                                                 "-framerate",
                                                                 std::to_string(kFps),
                                                                 "-i",
                                                                 self->video_name_,
                                                                 "-probesize",
                                                                 "32",
                                                                 "-analyzeduration",
                                                                 "0",
                                                                 "-f",
                                                                 "s16le",
                                                                 "-ar",
                                                                 "48000",
                                                                 "-ac",
                                                                 "2",
                                                                 "-i",
                                                                 audio_name,
                                                                 "-map",
                                                                 "0:v",
                                                                 "-map",
                                                                 "1:a",
                                                                 "-c",
                                                                 "copy",
                                                                 "-f",
                                                                 "null",
                                                                 "-"},
                                                        .env = capture::ffmpeg_environment()});
            if (!child) return std::unexpected(child.error());
            self->child_ = std::make_shared<Locked<std::unique_ptr<platform::ChildProcess>>>(std::move(*child));
        }
        self->pid_ = self->child_->with_lock([](auto& child) { return child->pid(); });
        auto audio = std::make_shared<capture::ByteChannel>(100);
        capture::spawn_pipe_writer(std::move(*audio_pipe), audio, "audio",
                                   std::make_shared<std::atomic<std::uint64_t>>(0), std::move(error_slot));
        self->silence_ = std::thread([audio, stop = self->silence_stop_] {
            auto deadline = Clock::now();
            while (!stop->is_set()) {
                deadline += 10ms;
                std::this_thread::sleep_until(deadline);
                if (!audio->send(capture::make_chunk(capture::Bytes(1920, 0)))) break;
            }
            audio->close();
        });
        return self;
    }
    ~ReadingFfmpeg() { end(); }
    ReadingFfmpeg(const ReadingFfmpeg&) = delete;
    ReadingFfmpeg& operator=(const ReadingFfmpeg&) = delete;

    const std::string& video_name() const { return video_name_; }
    // The video FIFO's writing side, for whoever writes the frames.
    std::unique_ptr<platform::PipeServer> take_video_pipe() { return std::move(video_pipe_); }
    pid_t pid() const { return pid_; }

    // Stops the sound and ends ffmpeg; the last lines of its error output.
    std::string end() {
        silence_stop_->set();
        if (silence_.joinable()) silence_.join();
        if (!child_) return {};
        std::string tail = capture::kill_ffmpeg_and_tail(child_);
        child_.reset();
        return tail;
    }

private:
    explicit ReadingFfmpeg(std::unique_ptr<platform::PipeFolder> folder)
        : folder_(std::move(folder)), video_name_(folder_->pipe_name("bench_vid")) {}

    std::unique_ptr<platform::PipeFolder> folder_;
    std::string video_name_;
    std::unique_ptr<platform::PipeServer> video_pipe_;
    capture::SharedChild child_;
    pid_t pid_ = 0;
    std::shared_ptr<StopFlag> silence_stop_ = std::make_shared<StopFlag>();
    std::thread silence_;
};

struct Figures {
    std::uint64_t written = 0;
    double expected = 0;
    double largest_lag = 0;           // frames
    std::uint64_t late = 0;           // frames delivered more than one period behind the schedule
    double longest_pause = 0;         // ms between two turns of the measuring poll
    double cpu = 0;                   // seconds of the grabbing process (this one, or x11grab's ffmpeg)
    double reader_cpu = 0;            // seconds of the ffmpeg that takes the frames
    std::uint64_t reader_faults = 0;  // page faults of the ffmpeg that takes the frames
    double elapsed = 0;               // seconds

    double share() const { return expected > 0 ? written / expected : 0; }
    double per_frame_ms(double seconds) const { return seconds / std::max<std::uint64_t>(written, 1) * 1000; }
    double cpu_per_frame_ms() const { return per_frame_ms(cpu); }
    void add(const Figures& other) {
        written += other.written;
        expected += other.expected;
        largest_lag = std::max(largest_lag, other.largest_lag);
        late += other.late;
        longest_pause = std::max(longest_pause, other.longest_pause);
        cpu += other.cpu;
        reader_cpu += other.reader_cpu;
        reader_faults += other.reader_faults;
        elapsed += other.elapsed;
    }
};

// Watches the count of frames delivered for `seconds` after the warm-up: the share of the
// frames due at 60 fps, the largest lag (how far the newest frame is behind the schedule
// when it arrives; the schedule starts at a delivery), the frames that arrived more than one
// period behind it, the longest pause of this poll, the CPU time that `cpu` reports, and
// the CPU time and page faults of the reading ffmpeg `reader`, if any. Stops early with the
// error `failed` reports.
std::expected<Figures, std::string> measure(const std::function<std::uint64_t()>& delivered, int seconds,
                                            const std::function<double()>& cpu, std::optional<pid_t> reader,
                                            const std::function<std::optional<std::string>()>& failed) {
    const auto healthy_limit = Clock::now() + 6s;
    while (delivered() == 0) {
        if (auto error = failed()) return std::unexpected(*error);
        if (Clock::now() > healthy_limit) return std::unexpected(std::string("no frame delivered in 6 s"));
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(kWarmUp);
    Figures figures;
    std::uint64_t seen = delivered();
    while (delivered() == seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto m0 = Clock::now();
    const std::uint64_t c0 = delivered();
    const double cpu0 = cpu();
    const auto reader_counters = [reader] { return reader ? process_counters(*reader) : ProcessCounters{}; };
    const ProcessCounters reader0 = reader_counters();
    seen = c0;
    const auto end = m0 + std::chrono::seconds(seconds);
    auto last = m0;
    for (auto now = Clock::now(); now < end; last = now, now = Clock::now()) {
        figures.longest_pause =
            std::max(figures.longest_pause, std::chrono::duration<double, std::milli>(now - last).count());
        const std::uint64_t count = delivered();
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
    figures.written = delivered() - c0;
    figures.cpu = cpu() - cpu0;
    const ProcessCounters reader1 = reader_counters();
    figures.reader_cpu = reader1.cpu - reader0.cpu;
    figures.reader_faults = reader1.faults - reader0.faults;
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

    auto ffmpeg = ReadingFfmpeg::start(reader, resources, srt_port, error_slot);
    if (!ffmpeg) return end_capture(), std::unexpected(ffmpeg.error());
    auto frames_written = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto video = std::make_shared<capture::ByteChannel>(4);
    capture::spawn_pipe_writer((*ffmpeg)->take_video_pipe(), video, "video", frames_written, error_slot);
    capture::spawn_video_pump(capture->latest_frame, capture->wgc_frames, kFps, info.width, info.height, video,
                              stop_flag);

    auto figures = measure([&] { return frames_written->load(); }, seconds, cpu_seconds, (*ffmpeg)->pid(),
                           [&] { return error_slot->get(); });
    end_capture();
    const std::string tail = (*ffmpeg)->end();
    if (!figures) return std::unexpected(fmt::format("the session failed: {} (ffmpeg: {})", figures.error(), tail));
    return figures;
}

// Where x11grab's frames go: into a thread here that only counts them (the grabber at its
// best), or into the same kind of reading ffmpeg as ours, through a FIFO with our 1 MiB
// buffer (the grabber under our path's load).
enum class PeerReader { Count, Ffmpeg };

std::vector<std::string> x11grab_arguments(const std::string& display, const std::string& output) {
    return {"/usr/bin/ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-f",
            "x11grab",
            "-framerate",
            std::to_string(kFps),
            "-video_size",
            fmt::format("{}x{}", kWidth, kHeight),
            "-i",
            display,
            "-c:v",
            "copy",
            "-f",
            "rawvideo",
            "-y",
            output};
}

constexpr std::uint64_t kFrameBytes = std::uint64_t{kWidth} * kHeight * 4;

// The peer: ffmpeg's own X11 grabber on the same display at the same size and rate.
// A frame counts once its last byte is read here, or written into the reading ffmpeg's FIFO.
std::expected<Figures, std::string> measure_x11grab(const std::string& display, int seconds, const fs::path& resources,
                                                    PeerReader reader) {
    auto error_slot = std::make_shared<ErrorSlot>();
    std::unique_ptr<ReadingFfmpeg> ffmpeg;
    std::unique_ptr<platform::PipeServer> fifo;
    if (reader == PeerReader::Ffmpeg) {
        auto started = ReadingFfmpeg::start(Reader::Copy, resources, 0, error_slot);
        if (!started) return std::unexpected(started.error());
        ffmpeg = std::move(*started);
        // Held open beside x11grab's end only to give the FIFO our buffer size; nothing is
        // written through it.
        fifo = ffmpeg->take_video_pipe();
        if (auto connected = fifo->connect(Clock::now() + capture::kPipeConnectLimit); !connected)
            return std::unexpected(std::string("the reading ffmpeg did not open the FIFO"));
    }
    auto child =
        platform::ChildProcess::spawn({.argv = x11grab_arguments(display, ffmpeg ? ffmpeg->video_name() : "pipe:1"),
                                       .env = capture::ffmpeg_environment(),
                                       .out = ffmpeg ? platform::Stdio::Null : platform::Stdio::Pipe});
    if (!child) return std::unexpected(child.error());
    const pid_t pid = (*child)->pid();
    std::atomic<std::uint64_t> counted{0};
    std::thread drain;
    if (!ffmpeg) {
        drain = std::thread([fd = (*child)->stdout_fd(), &counted] {
            std::vector<char> buffer(1 << 20);
            std::uint64_t bytes = 0;
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                bytes += static_cast<std::uint64_t>(n);
                counted.store(bytes / kFrameBytes);
            }
        });
    }
    const auto delivered = [&]() -> std::uint64_t {
        return ffmpeg ? process_bytes_written(pid) / kFrameBytes : counted.load();
    };
    auto figures = measure(
        delivered, seconds, [pid] { return process_counters(pid).cpu; },
        ffmpeg ? std::optional<pid_t>(ffmpeg->pid()) : std::nullopt,
        [&]() -> std::optional<std::string> {
            if (!(*child)->running()) return std::string("x11grab's ffmpeg ended");
            return error_slot->get();
        });
    (*child)->kill();
    (*child)->wait();
    if (drain.joinable()) drain.join();
    const std::string tail = ffmpeg ? ffmpeg->end() : std::string();
    if (!figures) return std::unexpected(fmt::format("{} (reading ffmpeg: {})", figures.error(), tail));
    return figures;
}

void print_row(std::string_view name, const Figures& figures) {
    fmt::print(
        "  {:<15} frames {} / {:.0f} = {:6.2f} %   largest lag {:.2f} frames = {:.1f} ms ({} frames over a "
        "period late; poll paused at most {:.1f} ms)   CPU {:.2f} ms a frame ({:.0f} % of one core)",
        name, figures.written, figures.expected, figures.share() * 100, figures.largest_lag,
        figures.largest_lag * 1000.0 / kFps, figures.late, figures.longest_pause, figures.cpu_per_frame_ms(),
        figures.cpu / figures.elapsed * 100);
    if (figures.reader_cpu > 0)
        fmt::print("; reading ffmpeg {:.2f} ms and {:.1f} page faults a frame",
                   figures.per_frame_ms(figures.reader_cpu),
                   static_cast<double>(figures.reader_faults) / std::max<std::uint64_t>(figures.written, 1));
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
                      fmt::format("srt://127.0.0.1:{}?mode=listener", port), "-c", "copy", "-f", "null", "-"},
             .env = capture::ffmpeg_environment()});
        if (!listener) return fail(listener.error());
        std::this_thread::sleep_for(300ms);
        auto figures = measure_ours(Reader::Session, options->seconds, resources, port);
        if (!figures) return fail(figures.error());
        fmt::print(
            "live video path: {}x{} at {} fps into ffmpeg encoding as in a session (x264 to SRT), {:.1f} s "
            "measured\n",
            kWidth, kHeight, kFps, figures->elapsed);
        print_row("ours", *figures);
        const bool met = meets_goal(*figures);
        fmt::print("  goal (frames at least {:.1f} %, largest lag under 1 frame) {}\n", kGoalShare * 100,
                   met ? "met" : "MISSED");
        return met ? 0 : 1;
    }

    // Ours, x11grab counted here and x11grab into the reading ffmpeg in turns, A B C A B C,
    // each turn half the time.
    const int turn = std::max(1, options->seconds / 2);
    fmt::print(
        "live video path: {}x{} at {} fps into ffmpeg only reading, beside ffmpeg's x11grab on the same "
        "display (counted here, and into the same reading ffmpeg), turns of {} s\n",
        kWidth, kHeight, kFps, turn);
    Figures ours, peer, peer_into_ffmpeg;
    for (int round = 0; round < 2; ++round) {
        auto a = measure_ours(Reader::Copy, turn, resources, 0);
        if (!a) return fail(a.error());
        print_row("ours", *a);
        ours.add(*a);
        auto b = measure_x11grab(display->name(), turn, resources, PeerReader::Count);
        if (!b) return fail(b.error());
        print_row("x11grab", *b);
        peer.add(*b);
        auto c = measure_x11grab(display->name(), turn, resources, PeerReader::Ffmpeg);
        if (!c) return fail(c.error());
        print_row("x11grab>ffmpeg", *c);
        peer_into_ffmpeg.add(*c);
    }
    fmt::print("  in all:\n");
    print_row("ours", ours);
    print_row("x11grab", peer);
    print_row("x11grab>ffmpeg", peer_into_ffmpeg);
    const double ratio = ours.cpu_per_frame_ms() / std::max(peer.cpu_per_frame_ms(), 1e-9);
    fmt::print("  our CPU per frame / x11grab's: {:.2f}   (goal at most 1.00)\n", ratio);
    const bool met = meets_goal(ours) && ratio <= 1.0;
    fmt::print(
        "  goal (ours: frames at least {:.1f} %, largest lag under 1 frame, CPU per frame at most "
        "x11grab's) {}\n",
        kGoalShare * 100, met ? "met" : "MISSED");
    return met ? 0 : 1;
}
