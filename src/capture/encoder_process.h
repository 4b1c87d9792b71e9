#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/locked.h"
#include "platform/process.h"
#include "platform/video_encoders.h"

namespace reelvane::capture {

// The ffmpeg process of a live session, shared with its watchdog.
using SharedChild = std::shared_ptr<Locked<std::unique_ptr<platform::ChildProcess>>>;

// Where the provisioned ffmpeg lies: "<resource folder>/ffmpeg/<ffmpeg's image name>".
// Nothing when the resource folder is unknown: ffmpeg is never looked up on the search
// path or in the working folder.
std::optional<std::filesystem::path> ffmpeg_path(const std::optional<std::filesystem::path>& resource_dir);

// ffmpeg's arguments (without the program) for the encoder id ("amf", "nvenc", anything
// else gets x264's block) with this platform's encoder `names`, the frame rate, the
// canvas size, the two pipe names and the SRT address, which stays one argument. ffmpeg
// writes its progress to its standard output ("-progress" "pipe:1"). With a
// VAAPI render node, "amf" opens it ("-vaapi_device"), uploads the converted frames
// ("hwupload") and sets VAAPI's rate control ("-rc_mode" "CBR").
std::vector<std::string> ffmpeg_arguments(const platform::VideoEncoder& names, const std::string& encoder,
                                          std::uint32_t fps, std::uint32_t width, std::uint32_t height,
                                          const std::string& video_pipe, const std::string& audio_pipe,
                                          const std::string& srt_address);

// The latest 50 lines that one ffmpeg process wrote to its error output.
class StderrRing {
public:
    static constexpr std::size_t kCapacity = 50;
    void push(std::string line);
    // The last `count` lines (fewer when there are fewer), oldest first, joined by " | ".
    std::string tail(std::size_t count) const;
    std::vector<std::string> lines() const;

private:
    Locked<std::deque<std::string>> lines_;
};

// One line of ffmpeg's error output: trailing carriage returns go, an empty line is
// dropped, stream secrets are cut; the rest is logged ("ffmpeg: {}") and kept in `ring`.
void push_stderr_line(StderrRing& ring, std::string line);

// Reads one ffmpeg's error output from `fd` until it ends, each line (up to a line feed,
// or the unfinished rest at the end) read by latin1_to_utf8 and handed to push_stderr_line;
// a read error ends it, dropping the unfinished line. Closes `fd`. Blocks on the reads;
// spawn_ffmpeg runs it on a thread of its own.
void read_ffmpeg_stderr(std::shared_ptr<StderrRing> ring, int fd);

// Whether ffmpeg's error output says that it could not connect to its output address
// (libavformat's "Connection to <address> failed: ..."): the address refused the stream
// or never answered.
bool reports_failed_connection(const StderrRing& ring);

// The number of bytes in one line of ffmpeg's progress output ("total_size=<n>"), which
// counts what its output took; nothing for any other line.
std::optional<std::uint64_t> progress_total_size(std::string_view line);

// Bytes of ffmpeg's error output as text: each byte is the character of that code
// (0x80 to 0xFF become U+0080 to U+00FF, written as UTF-8); the output is not decoded.
std::string latin1_to_utf8(std::string_view bytes);

// A started ffmpeg: the process, its error output and what its progress output said.
struct EncoderProcess {
    SharedChild child;
    std::shared_ptr<StderrRing> stderr_ring;
    // Bytes sent to the output address so far (0 until the stream is really going).
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent;
};

// Starts ffmpeg from the provisioned place with the arguments above, this process's
// environment with ffmpeg_environment()'s entries (this process's own is left as it is),
// standard input connected to nothing, its error output drained into a new ring (which becomes the
// process-wide newest ring) and its progress output read into `bytes_sent`, each by a
// thread of its own. Errors: "ffmpeg no encontrado en {}" / "ffmpeg no encontrado
// (carpeta de recursos desconocida)", "spawn ffmpeg: {}".
std::expected<EncoderProcess, std::string> spawn_ffmpeg(const std::optional<std::filesystem::path>& resource_dir,
                                                        const std::string& encoder, std::uint32_t fps,
                                                        std::uint32_t width, std::uint32_t height,
                                                        const std::string& video_pipe, const std::string& audio_pipe,
                                                        const std::string& srt_address);

// Kills and reaps the child, waits 200 ms for the reader to collect the last lines, and
// returns the newest ring's last five lines joined by " | " (empty when no ffmpeg was
// ever started). Never fails; blocks the calling thread.
std::string kill_ffmpeg_and_tail(const SharedChild& child);

// "exit code: <n>", or for a negative code "exit code: 0x<32-bit hexadecimal>".
std::string exit_status_text(int code);

}  // namespace reelvane::capture
