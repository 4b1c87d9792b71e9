#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "obs/obs_client_limits.h"

namespace reelvane::obs {

// One obs-websocket (protocol 5, JSON) session over a plain websocket. Requests carry
// their own ids and answers are matched to them, so an answer that arrives after its
// request was given up is dropped instead of being taken for the next request's.
// Events are not subscribed to. Dropping the client closes the websocket.
//
// The session breaks when the connection fails, when OBS sends a message that cannot be
// read (no JSON object, nested past kMaxJsonDepth, without its op code, or an answer
// without its request's id: the request it answers cannot be told, so the connection is
// closed), and when OBS leaves a request unanswered for the answer limit. Every waiting
// and later request then fails at once with the reason.
class ObsClient {
    struct Impl;

public:
    // Tells a wait of the client that whoever waits has been cancelled; looked at every
    // kCancelPoll, also under the client's own lock, so it must never block. An empty one
    // is never asked.
    using CancelCheck = std::function<bool()>;
    static constexpr std::chrono::milliseconds kCancelPoll{50};

    // Connects to host:port, trying each address the name resolves to in turn, with the
    // subprotocol "obswebsocket.json"; reads Hello, answers with Identify (with the
    // authentication string when the server asks for one) and waits for Identified.
    // Blocks for at most `limit` in all; once `cancelled` answers true the attempt ends
    // within kCancelPoll with the error "cancelado" (kCancelled), its socket closed,
    // whichever address it has reached.
    // The password is used for the authentication string only: never logged, never kept.
    static std::expected<std::unique_ptr<ObsClient>, std::string> create(std::string_view host, std::uint16_t port,
                                                                         std::optional<std::string> password,
                                                                         std::chrono::milliseconds limit,
                                                                         ObsClientLimits limits = {},
                                                                         const CancelCheck& cancelled = {});
    // As create() above, trying `addresses` (numeric IPv4 or IPv6 addresses, an error
    // otherwise) in turn on `port`, as if `host` resolved to them; `host` is named in the
    // websocket handshake.
    static std::expected<std::unique_ptr<ObsClient>, std::string> create(
        std::string_view host, const std::vector<std::string>& addresses, std::uint16_t port,
        std::optional<std::string> password, std::chrono::milliseconds limit, ObsClientLimits limits = {},
        const CancelCheck& cancelled = {});
    // Closes the websocket: with the closing handshake, for at most the close limit,
    // unless peer_ended() was called, the peer has closed its end already, the session is
    // broken or a request given up (its limit passed, or a cancel) is still unanswered (an
    // OBS that stopped answering would not answer the handshake either); then at once.
    ~ObsClient();
    ObsClient(const ObsClient&) = delete;
    ObsClient& operator=(const ObsClient&) = delete;

    // Sends one request ("requestData" left out when `data` is null) and blocks until its
    // answer: the "responseData" (null when the answer has none), or an error when OBS
    // refused it, the session is or becomes broken, `limit` passed first (the request is
    // then abandoned: its answer, should it come, is dropped) or the answer limit passed
    // (which breaks the session). Once `cancelled` answers true the request is abandoned
    // as when its limit passed, with the error "cancelado" (kCancelled), within
    // kCancelPoll. Safe to call from any thread.
    std::expected<nlohmann::json, std::string> request(std::string_view type, nlohmann::json data = nullptr,
                                                       std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                                       const CancelCheck& cancelled = {});

    // Whether the session is broken: every request then fails at once. Never blocks on OBS.
    bool broken() const;

    // Whether an error of request() is OBS refusing a request type it does not know
    // (status 204, as OBS Studio 29's obs-websocket 5.1 does for SetRecordDirectory).
    static bool is_unknown_request_type(std::string_view error);

    // OBS's process has ended: dropping the client then closes the connection at once,
    // without the closing handshake that nobody would answer.
    void peer_ended();

    // The client's waiting requests, reachable from a thread that cannot take the lock
    // the client is held under (while a request that OBS does not answer holds it). Does
    // nothing once the client is gone.
    class Waits {
    public:
        Waits() = default;
        // Ends the answer limit of each request waiting now within `grace`; later requests
        // keep theirs. A request still unanswered then breaks the session as one that ran
        // into its answer limit.
        void shorten(std::chrono::milliseconds grace) const;

    private:
        friend class ObsClient;
        explicit Waits(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}
        std::weak_ptr<Impl> impl_;
    };
    Waits waits() const { return Waits(impl_); }

private:
    explicit ObsClient(std::shared_ptr<Impl> impl);
    // create()'s steps once the addresses are known: connect, Hello, Identify, Identified.
    static std::expected<std::unique_ptr<ObsClient>, std::string> open(std::shared_ptr<Impl> impl,
                                                                       std::string_view host, std::uint16_t port,
                                                                       const std::optional<std::string>& password,
                                                                       std::chrono::steady_clock::time_point deadline);
    std::shared_ptr<Impl> impl_;
};

}  // namespace reelvane::obs
