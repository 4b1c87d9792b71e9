#pragma once

#include <array>
#include <memory>

namespace reelvane::platform {

// A noise suppressor with a voice-activity probability, one 10 ms frame at a time.
// Windows uses a suppressor of the RNNoise kind; Debian packages none, so here it is the
// SpeexDSP preprocessor (denoise on), whose speech probability serves as the voice
// probability. The state lives across frames.
class NoiseSuppressor {
public:
    static constexpr int kFrameSamples = 480;  // mono, 48 kHz
    using Frame = std::array<float, kFrameSamples>;

    NoiseSuppressor();
    ~NoiseSuppressor();
    NoiseSuppressor(const NoiseSuppressor&) = delete;
    NoiseSuppressor& operator=(const NoiseSuppressor&) = delete;

    // Cleans `samples` in place (16-bit integer range as floats; values outside it are
    // limited) and returns the probability, 0 to 1, that the frame holds voice.
    float process(Frame& samples);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace reelvane::platform
