#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/audio_endpoints.h"

namespace reelvane::platform {

namespace {

struct Listed {
    uint32_t index;
    AudioEndpoint endpoint;
};

struct ServerDefaults {
    std::string sink;
    std::string source;
};

// One connection to the sound server on a private main loop, driven by the calling thread
// until a deadline. No server is spawned when none runs.
class PulseConnection {
public:
    static std::expected<std::unique_ptr<PulseConnection>, std::string> open(std::chrono::milliseconds limit) {
        std::unique_ptr<PulseConnection> connection(new PulseConnection(limit));
        if (!connection->loop_ || !connection->context_) return std::unexpected("cannot create a sound server client");
        if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(connection->last_error());
        while (true) {
            pa_context_state_t state = pa_context_get_state(connection->context_);
            if (state == PA_CONTEXT_READY) return connection;
            if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(connection->last_error());
            if (!connection->iterate()) return std::unexpected("the sound server did not answer in time");
        }
    }

    ~PulseConnection() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }

    pa_context* context() const { return context_; }

    // Runs the loop until `operation` is done; false on a failed request, a lost
    // connection or the deadline.
    bool finish(pa_operation* operation) {
        if (!operation) return false;
        bool done = false;
        while (true) {
            pa_operation_state_t state = pa_operation_get_state(operation);
            if (state == PA_OPERATION_DONE) {
                done = true;
                break;
            }
            if (state == PA_OPERATION_CANCELLED || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || !iterate())
                break;
        }
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done && !failed_;
    }

    std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }
    void mark_failed() { failed_ = true; }

private:
    explicit PulseConnection(std::chrono::milliseconds limit)
        : deadline_(std::chrono::steady_clock::now() + limit), loop_(pa_mainloop_new()) {
        if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Reelvane");
    }

    bool iterate() {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX))) < 0) return false;
        if (pa_mainloop_poll(loop_) < 0) return false;
        return pa_mainloop_dispatch(loop_) >= 0;
    }

    std::chrono::steady_clock::time_point deadline_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool failed_ = false;
};

struct ListRequest {
    PulseConnection* connection;
    std::vector<Listed> found;
};

std::string text_or_empty(const char* text) { return text ? text : ""; }

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* request = static_cast<ListRequest*>(data);
    if (eol < 0) request->connection->mark_failed();
    if (eol != 0 || !info) return;
    request->found.push_back(
        {info->index,
         {text_or_empty(info->name), text_or_empty(info->description), text_or_empty(info->monitor_source_name)}});
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* request = static_cast<ListRequest*>(data);
    if (eol < 0) request->connection->mark_failed();
    if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
    request->found.push_back({info->index, {text_or_empty(info->name), text_or_empty(info->description), {}}});
}

void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto* defaults = static_cast<ServerDefaults*>(data);
    if (!info) return;
    defaults->sink = text_or_empty(info->default_sink_name);
    defaults->source = text_or_empty(info->default_source_name);
}

std::optional<std::vector<AudioEndpoint>> endpoints_of(PulseConnection& connection, AudioFlow flow) {
    ListRequest request{&connection, {}};
    pa_operation* operation = flow == AudioFlow::Render
                                  ? pa_context_get_sink_info_list(connection.context(), on_sink, &request)
                                  : pa_context_get_source_info_list(connection.context(), on_source, &request);
    if (!connection.finish(operation)) return std::nullopt;
    std::ranges::sort(request.found, {}, &Listed::index);
    std::vector<AudioEndpoint> endpoints;
    for (auto& listed : request.found)
        if (!listed.endpoint.id.empty()) endpoints.push_back(std::move(listed.endpoint));
    return endpoints;
}

}  // namespace

std::vector<AudioEndpoint> list_audio_endpoints(AudioFlow flow, std::chrono::milliseconds limit) {
    auto connection = PulseConnection::open(limit);
    if (!connection) return {};
    return endpoints_of(**connection, flow).value_or(std::vector<AudioEndpoint>{});
}

std::expected<AudioEndpoint, std::string> default_audio_endpoint(AudioFlow flow, std::chrono::milliseconds limit) {
    auto connection = PulseConnection::open(limit);
    if (!connection) return std::unexpected(connection.error());
    ServerDefaults defaults;
    if (!(*connection)->finish(pa_context_get_server_info((*connection)->context(), on_server, &defaults)))
        return std::unexpected((*connection)->last_error());
    const std::string& wanted = flow == AudioFlow::Render ? defaults.sink : defaults.source;
    const char* kind = flow == AudioFlow::Render ? "sink" : "source";
    if (wanted.empty()) return std::unexpected(std::string("no default ") + kind);
    // A default source that is a sink's monitor is no microphone, so it is not listed.
    auto endpoints = endpoints_of(**connection, flow);
    if (!endpoints) return std::unexpected((*connection)->last_error());
    for (auto& endpoint : *endpoints)
        if (endpoint.id == wanted) return std::move(endpoint);
    return std::unexpected(std::string("the default ") + kind + " '" + wanted + "' is not an active " +
                           (flow == AudioFlow::Render ? "output" : "input"));
}

}  // namespace reelvane::platform
