/*
 * Records system output (loopback) and a microphone on two detached threads and mixes both on a
 * third into 16-bit PCM chunks sent through a ByteChannel. start_audio reads the device indices
 * and the denoise flag from the config's "recording" section, then builds one AudioSource per
 * flow; both share one stop flag, and each appends float samples to its own SampleQueue. Every 10
 * ms the mixer adds up to 960 samples from each queue into a zeroed buffer, converts the sum and
 * sends it, and its thread closes the channel once it stops. Only the loopback source holds the
 * error slot, so only its repeated failure reports an error and sets the stop flag; a microphone
 * that keeps failing just ends its thread.
 */
#include "capture/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/audio_capture.h"
#include "platform/audio_endpoints.h"

namespace reelvane::capture {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAttempts = 3;
// Samples drawn from each queue on every 10 ms mixer tick.
constexpr std::size_t kMixSamples = 960;

void log(std::string_view message) { app_log("capture", message); }

// Accepts only non-negative integers: -1, 2.0 or a missing key give nothing, which source_endpoint
// treats as the system default.
std::optional<std::size_t> index_setting(const nlohmann::json& section, const char* key) {
    auto it = section.find(key);
    if (it == section.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::size_t>();
    auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::size_t>(value);
}

struct AudioSource {
    std::string name;  // "loopback" or "mic"
    platform::AudioFlow flow;
    std::optional<std::size_t> index;
    bool denoise;
    std::shared_ptr<SampleQueue> queue;
    std::shared_ptr<StopFlag> stop_flag;
    std::shared_ptr<ErrorSlot> error_slot;  // the loopback's only
};

// The endpoint to record: the one at the chosen index, else the system's default.
std::expected<platform::AudioEndpoint, std::string> source_endpoint(const AudioSource& source) {
    if (source.index) {
        auto endpoints = platform::list_audio_endpoints(source.flow);
        // An index past the end of the list also falls back to the default endpoint.
        if (*source.index < endpoints.size()) return endpoints[*source.index];
    }
    auto fallback = platform::default_audio_endpoint(source.flow);
    if (!fallback)
        return std::unexpected(
            fmt::format("{}: {}", source.flow == platform::AudioFlow::Render ? "default render" : "default capture",
                        fallback.error()));
    return *fallback;
}

// One attempt: captures until the stop flag (success) or a failure (its text).
std::expected<void, std::string> capture_attempt(const AudioSource& source) {
    auto endpoint = source_endpoint(source);
    if (!endpoint) return std::unexpected(endpoint.error());
    std::optional<VoicePath> voice;
    if (source.denoise) {
        log("mic: reducción de ruido activada (SpeexDSP + gate)");
        voice.emplace();
    }
    // Output is recorded through the endpoint's loopback source, while input devices are opened by
    // their id.
    const std::string device = source.flow == platform::AudioFlow::Render ? endpoint->loopback_source : endpoint->id;
    auto stream = platform::AudioCaptureStream::open(device, "reelvane " + source.name);
    if (!stream) return std::unexpected(fmt::format("audio client: {}", stream.error()));
    log(fmt::format("audio {}: capturando (device '{}')", source.name, endpoint->name));
    std::vector<std::uint8_t> bytes;
    std::vector<float> floats;
    while (!source.stop_flag->is_set()) {
        if (auto read = (*stream)->read(bytes); !read) return std::unexpected(fmt::format("read: {}", read.error()));
        const std::size_t whole = bytes.size() / 4;
        floats.resize(whole);
        std::memcpy(floats.data(), bytes.data(), whole * 4);
        // Only whole 4-byte floats are taken; from 10 bytes, 2 floats are copied and 2 bytes stay
        // at the front for the next read.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole * 4));
        if (voice)
            source.queue->append(voice->process(floats));
        else
            source.queue->append(floats);
    }
    return {};
}

void run_audio_capture(const AudioSource& source, AudioTimings timings) {
    if (source.stop_flag->is_set()) return;
    // Each failed attempt is logged; after kAttempts failures the thread gives up, and otherwise
    // it waits retry_pause, ending instead if sleep_for returns false.
    for (int attempt = 0;; ++attempt) {
        auto outcome = capture_attempt(source);
        if (outcome) return;
        log(fmt::format("audio {}: {} (intento {}/{})", source.name, outcome.error(), attempt + 1, kAttempts));
        if (attempt + 1 == kAttempts) {
            if (source.error_slot) {
                source.error_slot->set(fmt::format("captura de audio {} falló: {}", source.name, outcome.error()));
                source.stop_flag->set();
            }
            return;
        }
        if (!source.stop_flag->sleep_for(timings.retry_pause)) return;
    }
}

void run_audio_mixer(const StopFlag& stop_flag, SampleQueue& loopback, SampleQueue& mic, ByteChannel& audio) {
    const auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(10);
    std::array<float, kMixSamples> buffer;
    if (stop_flag.is_set()) return;
    for (;;) {
        // The first tick falls about 20 ms after start. A mixer under 1 s behind loops without
        // sleeping to catch up; beyond that, the schedule restarts from now instead of sending a
        // burst.
        deadline += std::chrono::milliseconds(10);
        auto now = Clock::now();
        if (deadline > now)
            std::this_thread::sleep_until(deadline);
        else if (now - deadline > std::chrono::seconds(1))
            deadline = now;
        // Zeroing the buffer leaves silence wherever a queue had fewer than 960 samples.
        buffer.fill(0.0f);
        loopback.mix_into(buffer);
        mic.mix_into(buffer);
        if (!audio.send(make_chunk(pcm_chunk(buffer)))) return;
        if (stop_flag.is_set()) return;
    }
}

}  // namespace

void SampleQueue::append(std::span<const float> samples) {
    samples_.with_lock([&](std::deque<float>& queue) {
        queue.insert(queue.end(), samples.begin(), samples.end());
        // Drops the oldest samples beyond kLimit, so a queue that nobody drains stays bounded.
        if (queue.size() > kLimit)
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kLimit));
    });
}

void SampleQueue::mix_into(std::span<float> buffer) {
    samples_.with_lock([&](std::deque<float>& queue) {
        // Adds only the samples that exist and removes them from the queue.
        const std::size_t k = std::min(queue.size(), buffer.size());
        for (std::size_t i = 0; i < k; ++i) buffer[i] += queue[i];
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
    });
}

std::size_t SampleQueue::size() const {
    return samples_.with_lock([](const std::deque<float>& queue) { return queue.size(); });
}

AudioSettings audio_settings(const nlohmann::json& config) {
    AudioSettings out;
    if (!config.is_object()) return out;
    auto section = config.find("recording");
    if (section == config.end() || !section->is_object()) return out;
    out.microphone_index = index_setting(*section, "microphone_index");
    out.output_index = index_setting(*section, "output_index");
    if (auto denoise = section->find("mic_denoise"); denoise != section->end() && denoise->is_boolean())
        out.mic_denoise = denoise->get<bool>();
    return out;
}

float VoiceGate::update(float voice_probability) {
    // Above 0.35 the gate opens quickly (rate 0.6) and otherwise closes slowly toward 0.12 (rate
    // 0.08); starting from 0.12, voice lifts the gain to 0.648, while silence after 1.0 lowers it
    // to 0.9296.
    const float target = voice_probability > 0.35f ? 1.0f : 0.12f;
    gain += (target - gain) * (target > gain ? 0.6f : 0.08f);
    return gain;
}

std::vector<float> VoicePath::process(std::span<const float> samples) {
    // Averages interleaved pairs to mono in the 16-bit range; an unpaired last sample counts as
    // both channels.
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        const float left = samples[i];
        const float right = i + 1 < samples.size() ? samples[i + 1] : left;
        mono_.push_back((left + right) * 0.5f * 32767.0f);
    }
    std::vector<float> out;
    std::size_t used = 0;
    // Only whole suppressor frames are processed; a partial frame waits in mono_ for the next
    // call, so the output can be empty.
    while (mono_.size() - used >= platform::NoiseSuppressor::kFrameSamples) {
        platform::NoiseSuppressor::Frame frame;
        std::copy_n(mono_.begin() + static_cast<std::ptrdiff_t>(used), frame.size(), frame.begin());
        used += frame.size();
        const float gain = gate_.update(suppressor_.process(frame));
        // Writes each frame sample twice, once per channel, scaled back to the range -1 to 1 and
        // multiplied by that frame's gain.
        for (float y : frame) {
            out.push_back(gain * (y / 32767.0f));
            out.push_back(gain * (y / 32767.0f));
        }
    }
    mono_.erase(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(used));
    return out;
}

Bytes pcm_chunk(std::span<const float> buffer) {
    Bytes out(buffer.size() * 2);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        // Clamps, scales and truncates toward zero, writing little-endian: 0.5 becomes 16383,
        // stored as FF 3F.
        const float scaled = std::clamp(std::clamp(buffer[i], -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
        const auto value = static_cast<std::int16_t>(scaled);
        out[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>((static_cast<std::uint16_t>(value) >> 8) & 0xFF);
    }
    return out;
}

void start_audio(const SettingsStore& settings, std::shared_ptr<ByteChannel> audio, std::shared_ptr<StopFlag> stop_flag,
                 std::shared_ptr<ErrorSlot> error_slot, AudioTimings timings) {
    const auto chosen = audio_settings(settings.load_config());
    auto loopback = std::make_shared<SampleQueue>();
    auto mic = std::make_shared<SampleQueue>();
    AudioSource loopback_source{"loopback", platform::AudioFlow::Render, chosen.output_index, false, loopback,
                                stop_flag,  std::move(error_slot)};
    AudioSource mic_source{
        "mic", platform::AudioFlow::Capture, chosen.microphone_index, chosen.mic_denoise, mic, stop_flag, nullptr};
    // The capture threads are detached and share the queues through shared_ptr, so the queues
    // outlive this call.
    std::thread(run_audio_capture, std::move(loopback_source), timings).detach();
    std::thread(run_audio_capture, std::move(mic_source), timings).detach();
    std::thread([stop_flag, loopback, mic, audio] {
        run_audio_mixer(*stop_flag, *loopback, *mic, *audio);
        // Closing the channel after the mixer returns marks the end of the audio stream.
        audio->close();
    }).detach();
}

std::expected<void, std::string> check_output_device() {
    auto output = platform::default_audio_endpoint(platform::AudioFlow::Render);
    if (!output) return std::unexpected(fmt::format("sin dispositivo de salida de audio: {}", output.error()));
    return {};
}

}  // namespace reelvane::capture
