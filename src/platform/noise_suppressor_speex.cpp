#include "platform/noise_suppressor.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

namespace reelvane::platform {

struct NoiseSuppressor::State {
    SpeexPreprocessState* speex = nullptr;
    ~State() {
        if (speex) speex_preprocess_state_destroy(speex);
    }
};

NoiseSuppressor::NoiseSuppressor() : state_(std::make_unique<State>()) {
    state_->speex = speex_preprocess_state_init(kFrameSamples, 48000);
    spx_int32_t on = 1;
    speex_preprocess_ctl(state_->speex, SPEEX_PREPROCESS_SET_DENOISE, &on);
    // The speech probability is worked out on every frame; its VAD (off by default)
    // would act on it, which the caller's own gate does instead.
}

NoiseSuppressor::~NoiseSuppressor() = default;

float NoiseSuppressor::process(Frame& samples) {
    std::array<spx_int16_t, kFrameSamples> pcm;
    for (int i = 0; i < kFrameSamples; ++i)
        pcm[i] = static_cast<spx_int16_t>(std::clamp(std::lround(samples[i]), -32768L, 32767L));
    speex_preprocess_run(state_->speex, pcm.data());
    for (int i = 0; i < kFrameSamples; ++i) samples[i] = pcm[i];
    spx_int32_t percent = 0;
    speex_preprocess_ctl(state_->speex, SPEEX_PREPROCESS_GET_PROB, &percent);
    return std::clamp(static_cast<float>(percent) / 100.0f, 0.0f, 1.0f);
}

}  // namespace reelvane::platform
