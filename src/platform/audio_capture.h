#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reelvane::platform {

// A running capture of 48 kHz stereo sound as 32-bit float samples, interleaved left,
// right. Windows: a WASAPI client in shared mode on the endpoint (event-driven, with
// AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, and AUDCLNT_STREAMFLAGS_LOOPBACK on a render
// endpoint). Here a PulseAudio record stream on a source: for an output, its sink's
// monitor source; the server converts whatever the device plays to the asked format. The
// server may not move the stream to another source, so a device that goes away ends it.
class AudioCaptureStream {
public:
    // `source` names the PulseAudio source to record (a sink's monitor for an output);
    // nothing takes the server's default source. `stream_name` is what the server shows.
    // The server's text on failure.
    static std::expected<std::unique_ptr<AudioCaptureStream>, std::string> open(
        const std::optional<std::string>& source, const std::string& stream_name);
    ~AudioCaptureStream();
    AudioCaptureStream(const AudioCaptureStream&) = delete;
    AudioCaptureStream& operator=(const AudioCaptureStream&) = delete;

    // Appends the next 10 ms packet (3,840 bytes) to `bytes`. Blocks until the device has
    // delivered it; the server's text on failure (the device or the server gone).
    std::expected<void, std::string> read(std::vector<std::uint8_t>& bytes);

private:
    struct Stream;
    explicit AudioCaptureStream(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
};

}  // namespace reelvane::platform
