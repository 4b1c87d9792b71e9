#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/byte_channel.h"
#include "common/error_slot.h"
#include "common/locked.h"
#include "common/settings_store.h"
#include "common/stop_flag.h"
#include "platform/noise_suppressor.h"

namespace reelvane::capture {

// 48 kHz stereo float samples, interleaved left, right; never more than 2 s of them
// (the oldest go first).
class SampleQueue {
public:
    static constexpr std::size_t kLimit = 192'000;
    void append(std::span<const float> samples);
    // Adds up to `buffer.size()` samples from the front into `buffer`, removing them;
    // the rest of the buffer stays as it was.
    void mix_into(std::span<float> buffer);
    std::size_t size() const;

private:
    Locked<std::deque<float>> samples_;
};

// The sound settings of the "recording" section: indexes only as non-negative integers,
// "mic_denoise" only as a boolean (else on).
struct AudioSettings {
    std::optional<std::size_t> microphone_index;
    std::optional<std::size_t> output_index;
    bool mic_denoise = true;
};
AudioSettings audio_settings(const nlohmann::json& config);

// The microphone's voice gate: the gain moves towards 1.0 when the frame's voice
// probability is above 0.35, else towards 0.12; by 0.6 of the distance going up, 0.08
// going down. Starts at 0.
struct VoiceGate {
    float gain = 0.0f;
    float update(float voice_probability);
};

// The microphone's voice path: float pairs to mono in the 16-bit range, 480-sample frames
// through the noise suppressor and the gate, out as stereo floats (960 per frame).
// Leftover mono samples wait for the next call.
class VoicePath {
public:
    std::vector<float> process(std::span<const float> samples);

private:
    platform::NoiseSuppressor suppressor_;
    VoiceGate gate_;
    std::vector<float> mono_;
};

// 960 float samples as 1,920 bytes of signed 16-bit little-endian PCM: each limited to
// -1 … 1, scaled by 32767 and truncated.
Bytes pcm_chunk(std::span<const float> buffer);

// The waits of the capture threads; tests shorten them.
struct AudioTimings {
    std::chrono::milliseconds retry_pause = std::chrono::milliseconds(500);
};

// Starts the loopback capture (the chosen output's monitor, else the default output's),
// the microphone capture (the chosen input, else the default) and the 10 ms mixer that
// sends their sum on `audio`. Never fails: a capture that fails three times ends; the
// loopback's third failure stores "captura de audio loopback falló: {}" in an empty
// `error_slot` and sets the stop flag. The threads end at the stop flag; the mixer closes
// the channel when it ends.
void start_audio(const SettingsStore& settings, std::shared_ptr<ByteChannel> audio, std::shared_ptr<StopFlag> stop_flag,
                 std::shared_ptr<ErrorSlot> error_slot, AudioTimings timings = {});

// Success when the system has a default output; else "sin dispositivo de salida de audio: {}".
std::expected<void, std::string> check_output_device();

}  // namespace reelvane::capture
