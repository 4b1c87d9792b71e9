#include "platform/audio_capture.h"

#include <pulse/error.h>
#include <pulse/simple.h>

namespace reelvane::platform {

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kPacketBytes = kRate / 100 * 2 * sizeof(float);

}  // namespace

struct AudioCaptureStream::Stream {
    pa_simple* simple = nullptr;
    ~Stream() {
        if (simple) pa_simple_free(simple);
    }
};

AudioCaptureStream::AudioCaptureStream(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
AudioCaptureStream::~AudioCaptureStream() = default;

std::expected<std::unique_ptr<AudioCaptureStream>, std::string> AudioCaptureStream::open(
    const std::optional<std::string>& source, const std::string& stream_name) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    // Fragments of one packet keep the latency at about 10 ms.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(kPacketBytes);
    int error = 0;
    auto stream = std::make_unique<Stream>();
    stream->simple = pa_simple_new(nullptr, "reelvane", PA_STREAM_RECORD, source ? source->c_str() : nullptr,
                                   stream_name.c_str(), &spec, nullptr, &attributes, &error);
    if (!stream->simple) return std::unexpected(std::string(pa_strerror(error)));
    return std::unique_ptr<AudioCaptureStream>(new AudioCaptureStream(std::move(stream)));
}

std::expected<void, std::string> AudioCaptureStream::read(std::vector<std::uint8_t>& bytes) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kPacketBytes);
    int error = 0;
    if (pa_simple_read(stream_->simple, bytes.data() + at, kPacketBytes, &error) < 0) {
        bytes.resize(at);
        return std::unexpected(std::string(pa_strerror(error)));
    }
    return {};
}

}  // namespace reelvane::platform
