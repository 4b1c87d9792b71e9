#include "platform/audio_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

#include "platform/audio_endpoints.h"

namespace reelvane::platform {

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kPacketBytes = kRate / 100 * 2 * sizeof(float);

}  // namespace

// A record stream on a private main loop that the reading thread drives itself. The
// simple API cannot open a stream that the server may not move, so a lost device would
// see its stream moved to another source (a sink's monitor) instead of ended.
struct AudioCaptureStream::Stream {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::vector<std::uint8_t> pending;  // read from the server, not yet handed out

    Stream() {
        if (loop) context = pa_context_new(pa_mainloop_get_api(loop), "reelvane");
    }
    ~Stream() {
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_mainloop_free(loop);
    }

    std::string error() const { return pa_strerror(pa_context_errno(context)); }

    // Runs the loop once, waiting at most until `deadline` (for ever without one).
    bool iterate(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        int timeout = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
        }
        if (pa_mainloop_prepare(loop, timeout) < 0 || pa_mainloop_poll(loop) < 0) return false;
        return pa_mainloop_dispatch(loop) >= 0;
    }
};

AudioCaptureStream::AudioCaptureStream(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
AudioCaptureStream::~AudioCaptureStream() = default;

std::expected<std::unique_ptr<AudioCaptureStream>, std::string> AudioCaptureStream::open(
    const std::optional<std::string>& source, const std::string& stream_name) {
    auto stream = std::make_unique<Stream>();
    if (!stream->context) return std::unexpected("cannot create a sound server client");
    const auto deadline = std::chrono::steady_clock::now() + audio_server_time_limit;
    if (pa_context_connect(stream->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(stream->error());
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(stream->context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(stream->error());
        if (!stream->iterate(deadline)) return std::unexpected("the sound server did not answer in time");
    }

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    stream->stream = pa_stream_new(stream->context, stream_name.c_str(), &spec, nullptr);
    if (!stream->stream) return std::unexpected(stream->error());
    // Fragments of one packet keep the latency at about 10 ms.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(kPacketBytes);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream->stream, source ? source->c_str() : nullptr, &attributes, flags) < 0)
        return std::unexpected(stream->error());
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream->stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(stream->error());
        if (!stream->iterate(deadline)) return std::unexpected("the sound server did not answer in time");
    }
    return std::unique_ptr<AudioCaptureStream>(new AudioCaptureStream(std::move(stream)));
}

std::expected<void, std::string> AudioCaptureStream::read(std::vector<std::uint8_t>& bytes) {
    Stream& s = *stream_;
    while (s.pending.size() < kPacketBytes) {
        // A device that goes away ends the stream (it may not be moved), and so does the
        // server going away.
        if (pa_stream_get_state(s.stream) != PA_STREAM_READY) return std::unexpected(s.error());
        const void* data = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(s.stream, &data, &size) < 0) return std::unexpected(s.error());
        if (size == 0) {
            if (!s.iterate()) return std::unexpected(s.error());
            continue;
        }
        // A hole in the recording (no data, only its length) is silence.
        const auto* first = static_cast<const std::uint8_t*>(data);
        if (first)
            s.pending.insert(s.pending.end(), first, first + size);
        else
            s.pending.resize(s.pending.size() + size, 0);
        pa_stream_drop(s.stream);
    }
    bytes.insert(bytes.end(), s.pending.begin(), s.pending.begin() + kPacketBytes);
    s.pending.erase(s.pending.begin(), s.pending.begin() + kPacketBytes);
    return {};
}

}  // namespace reelvane::platform
