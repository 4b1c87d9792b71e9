#include "capture/encoder_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "capture/ffmpeg_environment.h"
#include "capture/srt_address.h"
#include "common/log.h"
#include "platform/paths.h"

namespace reelvane::capture {

namespace {

// The ring of the most recently started ffmpeg.
Locked<std::shared_ptr<StderrRing>>& newest_ring() {
    static Locked<std::shared_ptr<StderrRing>> slot;
    return slot;
}

}  // namespace

void read_ffmpeg_stderr(std::shared_ptr<StderrRing> ring, int fd) {
    std::string line;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            if (!line.empty()) push_stderr_line(*ring, latin1_to_utf8(line));
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                push_stderr_line(*ring, latin1_to_utf8(line));
                line.clear();
            } else {
                line += buffer[i];
            }
        }
    }
    ::close(fd);
}

namespace {

void read_ffmpeg_progress(std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent, int fd) {
    std::string line;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            if (auto bytes = progress_total_size(line)) bytes_sent->store(*bytes);
            line.clear();
        }
    }
    ::close(fd);
}

// The reader's own copy of one of the child's pipes, so that it keeps reading after the
// child object is gone; -1 when it cannot be made.
int reader_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

std::optional<std::filesystem::path> ffmpeg_path(const std::optional<std::filesystem::path>& resource_dir) {
    if (!resource_dir) return std::nullopt;
    return *resource_dir / "ffmpeg" / platform::native_image_name("ffmpeg.exe");
}

std::vector<std::string> ffmpeg_arguments(const platform::VideoEncoder& names, const std::string& encoder,
                                          std::uint32_t fps, std::uint32_t width, std::uint32_t height,
                                          const std::string& video_pipe, const std::string& audio_pipe,
                                          const std::string& srt_address) {
    // AMD's encoder is reached through VAAPI here: it opens the render node, and the
    // frames go up to it after the conversion.
    const bool vaapi = encoder == "amf" && names.vaapi_device;
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-progress", "pipe:1"};
    if (vaapi) args.insert(args.end(), {"-vaapi_device", names.vaapi_device->string()});
    const std::vector<std::string> inputs = {
        "-probesize",
        "32",
        "-analyzeduration",
        "0",
        "-f",
        "rawvideo",
        "-pix_fmt",
        "bgra",
        "-video_size",
        fmt::format("{}x{}", width, height),
        "-framerate",
        std::to_string(fps),
        "-i",
        video_pipe,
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
        audio_pipe,
        "-map",
        "0:v",
        "-map",
        "1:a",
        "-vf",
        vaapi ? "scale=1280:720:flags=bilinear,format=nv12,hwupload" : "scale=1280:720:flags=bilinear,format=nv12"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    std::vector<std::string> block;
    if (encoder == "amf" && vaapi)
        block = {"-c:v", names.ffmpeg_name, "-rc_mode", "CBR", "-b:v", "3000k", "-profile:v", "high"};
    else if (encoder == "amf")
        block = {"-c:v", names.ffmpeg_name, "-rc", "cbr", "-b:v", "3000k", "-profile:v", "high", "-quality", "speed"};
    else if (encoder == "nvenc")
        block = {"-c:v", names.ffmpeg_name, "-preset",  "p1",    "-profile:v", "baseline", "-rc", "cbr",
                 "-b:v", "3000k",           "-maxrate", "3000k", "-bufsize",   "6000k"};
    else
        block = {"-c:v", names.ffmpeg_name, "-preset",  "veryfast", "-tune",    "zerolatency", "-profile:v", "baseline",
                 "-b:v", "3000k",           "-maxrate", "3000k",    "-bufsize", "6000k"};
    args.insert(args.end(), block.begin(), block.end());
    const std::vector<std::string> output = {
        "-g", std::to_string(2 * fps), "-bf", "0", "-c:a", "aac", "-b:a", "160k", "-f", "mpegts", srt_address};
    args.insert(args.end(), output.begin(), output.end());
    return args;
}

void StderrRing::push(std::string line) {
    lines_.with_lock([&](std::deque<std::string>& lines) {
        if (lines.size() >= kCapacity) lines.pop_front();
        lines.push_back(std::move(line));
    });
}

std::string StderrRing::tail(std::size_t count) const {
    return lines_.with_lock([&](const std::deque<std::string>& lines) {
        const std::size_t from = lines.size() > count ? lines.size() - count : 0;
        return fmt::format("{}", fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), " | "));
    });
}

std::vector<std::string> StderrRing::lines() const {
    return lines_.with_lock(
        [](const std::deque<std::string>& lines) { return std::vector<std::string>(lines.begin(), lines.end()); });
}

void push_stderr_line(StderrRing& ring, std::string line) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    line = redact_stream_secrets(line);
    app_log("capture", fmt::format("ffmpeg: {}", line));
    ring.push(std::move(line));
}

bool reports_failed_connection(const StderrRing& ring) {
    return std::ranges::any_of(ring.lines(), [](const std::string& line) {
        const auto at = line.find("Connection to ");
        return at != std::string::npos && line.find(" failed", at) != std::string::npos;
    });
}

std::optional<std::uint64_t> progress_total_size(std::string_view line) {
    constexpr std::string_view key = "total_size=";
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    std::uint64_t bytes = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), bytes);
    if (error != std::errc() || end != line.data() + line.size()) return std::nullopt;
    return bytes;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::expected<EncoderProcess, std::string> spawn_ffmpeg(const std::optional<std::filesystem::path>& resource_dir,
                                                        const std::string& encoder, std::uint32_t fps,
                                                        std::uint32_t width, std::uint32_t height,
                                                        const std::string& video_pipe, const std::string& audio_pipe,
                                                        const std::string& srt_address) {
    auto path = ffmpeg_path(resource_dir);
    if (!path) return std::unexpected(std::string("ffmpeg no encontrado (carpeta de recursos desconocida)"));
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec)))
        return std::unexpected(fmt::format("ffmpeg no encontrado en {}", path->string()));
    auto args = ffmpeg_arguments(platform::video_encoder(encoder), encoder, fps, width, height, video_pipe, audio_pipe,
                                 srt_address);

    auto shown = args;
    shown.back() = srt_for_log(shown.back());
    app_log("capture", fmt::format("ffmpeg spawn: {} {}", path->string(), fmt::join(shown, " ")));

    platform::ProcessOptions options;
    options.argv.push_back(path->string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.out = platform::Stdio::Pipe;
    options.err = platform::Stdio::Pipe;
    options.env = ffmpeg_environment();
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return std::unexpected(fmt::format("spawn ffmpeg: {}", redact_stream_secrets(child.error())));

    EncoderProcess encoder_process{nullptr, std::make_shared<StderrRing>(),
                                   std::make_shared<std::atomic<std::uint64_t>>(0)};
    newest_ring().with_lock([&](std::shared_ptr<StderrRing>& slot) { slot = encoder_process.stderr_ring; });
    if (int fd = reader_copy((*child)->stderr_fd()); fd >= 0)
        std::thread(read_ffmpeg_stderr, encoder_process.stderr_ring, fd).detach();
    if (int fd = reader_copy((*child)->stdout_fd()); fd >= 0)
        std::thread(read_ffmpeg_progress, encoder_process.bytes_sent, fd).detach();
    encoder_process.child = std::make_shared<Locked<std::unique_ptr<platform::ChildProcess>>>(std::move(*child));
    return encoder_process;
}

std::string kill_ffmpeg_and_tail(const SharedChild& child) {
    if (child)
        child->with_lock([](std::unique_ptr<platform::ChildProcess>& process) {
            if (!process) return;
            process->kill();
            process->wait();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto ring = newest_ring().with_lock([](std::shared_ptr<StderrRing>& slot) { return slot; });
    return ring ? ring->tail(5) : std::string();
}

std::string exit_status_text(int code) {
    if (code < 0) return fmt::format("exit code: 0x{:08x}", static_cast<std::uint32_t>(code));
    return fmt::format("exit code: {}", code);
}

}  // namespace reelvane::capture
