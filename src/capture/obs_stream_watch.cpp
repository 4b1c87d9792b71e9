#include "capture/obs_stream_watch.h"

#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "capture/live_session.h"
#include "capture/srt_address.h"
#include "common/log.h"
#include "common/stop_flag.h"
#include "obs/obs_requests.h"

namespace reelvane::capture {

struct ObsStreamWatch {
    ObsStreamWatch(webview::Shell& shell, obs::ObsState& state, std::string address, ObsStreamWatchTimings timings)
        : thread(
              [this, &shell, &state, address = std::move(address), timings] { run(shell, state, address, timings); }) {}
    ~ObsStreamWatch() {
        stop_flag.set();
        thread.join();
    }
    ObsStreamWatch(const ObsStreamWatch&) = delete;
    ObsStreamWatch& operator=(const ObsStreamWatch&) = delete;

    void run(webview::Shell& shell, obs::ObsState& state, const std::string& address,
             const ObsStreamWatchTimings& timings);

    StopFlag stop_flag;
    std::thread thread;  // last: it starts once the flag exists
};

void ObsStreamWatch::run(webview::Shell& shell, obs::ObsState& state, const std::string& address,
                         const ObsStreamWatchTimings& timings) {
    const std::string shown = srt_for_log(address);
    std::string failure;
    bool lost = false;
    while (stop_flag.sleep_for(timings.period)) {
        auto status = obs::obs_stream_status(state, timings.request_limit);
        if (!status)
            failure = fmt::format("OBS dejó de responder durante la transmisión: {}", status.error());
        else if (!status->active)
            failure = fmt::format("OBS terminó la transmisión a {}", shown);
        else if (status->reconnecting)
            failure = fmt::format("OBS perdió la conexión con {}", shown);
        lost = status && status->active && status->reconnecting;
        if (!failure.empty()) break;
    }
    // A stop on request ends the watch without a word, also one that came during the look.
    if (stop_flag.is_set()) return;
    // OBS would go on reconnecting behind the page's back.
    if (lost)
        state.obs_client.with_lock([&](std::unique_ptr<obs::ObsClient>& client) {
            if (client) (void)obs::stop_obs_stream(*client, timings.request_limit);
        });
    failure = redact_stream_secrets(failure);
    app_log("capture", failure);
    state.obs_streaming.exchange(false);
    emit_engine_event(shell, "died", failure);
}

void watch_obs_stream(webview::Shell& shell, obs::ObsState& state, const std::string& address,
                      const ObsStreamWatchTimings& timings) {
    end_obs_stream_watch(state);
    auto watch = std::make_shared<ObsStreamWatch>(shell, state, address, timings);
    auto earlier = state.obs_stream_watch.with_lock(
        [&](std::shared_ptr<ObsStreamWatch>& slot) { return std::exchange(slot, std::move(watch)); });
    // Ended outside the slot's lock: its thread may be waiting for OBS.
    earlier.reset();
}

void end_obs_stream_watch(obs::ObsState& state) {
    auto watch = state.obs_stream_watch.with_lock(
        [](std::shared_ptr<ObsStreamWatch>& slot) { return std::exchange(slot, nullptr); });
    watch.reset();
}

}  // namespace reelvane::capture
