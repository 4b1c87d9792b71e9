#include "obs/obs_client.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/cancelled.h"
#include "common/json_parse.h"

namespace reelvane::obs {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using nlohmann::json;
using Result = std::expected<json, std::string>;
using Clock = std::chrono::steady_clock;

constexpr int kOpHello = 0;
constexpr int kOpIdentify = 1;
constexpr int kOpIdentified = 2;
constexpr int kOpRequest = 6;
constexpr int kOpRequestResponse = 7;
constexpr int kRpcVersion = 1;
constexpr int kStatusUnknownRequestType = 204;
// obs-websocket's close code for a wrong authentication string.
constexpr int kCloseAuthenticationFailed = 4009;

std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string base64_sha256(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string out = base64(digest, sizeof digest);
    sodium_memzero(digest, sizeof digest);
    return out;
}

// Base64(SHA-256(Base64(SHA-256(password + salt)) + challenge)).
std::string auth_string(const std::string& password, std::string_view salt, std::string_view challenge) {
    std::string salted = password + std::string(salt);
    std::string secret = base64_sha256(salted) + std::string(challenge);
    std::string out = base64_sha256(secret);
    sodium_memzero(salted.data(), salted.size());
    sodium_memzero(secret.data(), secret.size());
    return out;
}

std::string describe_close(const websocket::close_reason& reason) {
    if (reason.code == kCloseAuthenticationFailed) return "authentication failed";
    if (reason.reason.empty()) return fmt::format("the server closed the connection (code {})", reason.code);
    return fmt::format("the server closed the connection (code {}: {})", reason.code,
                       std::string(reason.reason.data(), reason.reason.size()));
}

}  // namespace

struct ObsClient::Impl {
    struct Pending {
        Clock::time_point sent;
        // When OBS's answer counts as never coming; shorten() may bring it forward.
        Clock::time_point answer_deadline;
        std::optional<Result> result;
    };

    explicit Impl(ObsClientLimits client_limits) : limits(client_limits) {}

    const ObsClientLimits limits;
    net::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    std::thread io_thread;

    // Touched on the io thread only.
    std::deque<std::string> outbox;
    bool writing = false;
    bool closing = false;
    // The client is being dropped: the io thread ends as soon as the socket is closed.
    bool dropping = false;

    // OBS's process has ended (peer_ended()).
    std::atomic<bool> peer_gone{false};

    // The cancel of create()'s caller, while create() runs; set `attempt_cancelled` once
    // it has ended the attempt.
    const ObsClient::CancelCheck* attempt_cancel = nullptr;
    bool attempt_cancelled = false;
    // Where create() connects, tried in turn.
    std::vector<tcp::endpoint> addresses;

    std::mutex mutex;  // guards the four below; `answered` is notified on their changes
    std::condition_variable answered;
    std::map<std::string, std::shared_ptr<Pending>> pending;
    // The ids of requests given up (their limit passed, or a cancel) that OBS has not
    // answered yet.
    std::set<std::string> given_up;
    std::optional<std::string> broken;
    std::uint64_t next_id = 0;

    // Starts one asynchronous step and runs the io context until it has finished. The
    // step's deadline is the stream's expiry, so the step ends by itself. The io context
    // runs kCancelPoll at a time: a cancel seen between two runs ends the step through
    // `abort` (without one, the socket is closed: a cancel of its operations would only
    // move a connect on to the next address), and the step fails.
    template <typename Start>
    error_code run_step(Start&& start, const std::function<void()>& abort = {}) {
        error_code result = net::error::would_block;
        start([&result](error_code ec, auto&&...) { result = ec; });
        io.restart();
        while (!io.stopped()) {
            io.run_for(ObsClient::kCancelPoll);
            if (io.stopped() || attempt_cancelled || !attempt_cancel || !*attempt_cancel) continue;
            attempt_cancelled = (*attempt_cancel)();
            if (!attempt_cancelled) continue;
            if (abort)
                abort();
            else
                beast::get_lowest_layer(ws).close();
        }
        return result;
    }

    std::expected<json, std::string> read_message(std::chrono::steady_clock::time_point deadline,
                                                  std::string_view what) {
        beast::get_lowest_layer(ws).expires_at(deadline);
        error_code ec = run_step([&](auto handler) { ws.async_read(buffer, std::move(handler)); });
        if (attempt_cancelled) return std::unexpected(std::string(kCancelled));
        if (ec == beast::error::timeout) return std::unexpected(fmt::format("no {} from the server in time", what));
        if (ec == websocket::error::closed) return std::unexpected(describe_close(ws.reason()));
        if (ec) return std::unexpected(fmt::format("reading the {} failed: {}", what, ec.message()));
        auto text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        auto message = parse_json(text);
        if (!message) return std::unexpected(fmt::format("the {} is not valid JSON: {}", what, message.error()));
        if (!message->is_object()) return std::unexpected(fmt::format("the {} is not a JSON object", what));
        return std::move(*message);
    }

    error_code write_message(std::chrono::steady_clock::time_point deadline, const std::string& text) {
        beast::get_lowest_layer(ws).expires_at(deadline);
        ws.text(true);
        return run_step([&](auto handler) { ws.async_write(net::buffer(text), std::move(handler)); });
    }

    // Breaks the session: every waiting request gets the error, later ones fail at once.
    void fail_all_locked(const std::string& error) {
        if (!broken) broken = error;
        for (auto& [id, entry] : pending) entry->result = std::unexpected(*broken);
        pending.clear();
        answered.notify_all();
    }
    void fail_all(const std::string& error) {
        std::lock_guard guard(mutex);
        fail_all_locked(error);
    }

    void start_read() {
        ws.async_read(buffer, [this](error_code ec, std::size_t) {
            if (ec) {
                fail_all(ec == websocket::error::closed ? "connection lost: " + describe_close(ws.reason())
                                                        : "connection lost: " + ec.message());
                return;
            }
            auto text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (auto unreadable = deliver(text)) {
                // What follows on the connection cannot be trusted either.
                fail_all("OBS sent a message that cannot be read (" + *unreadable + ")");
                close(websocket::close_code::bad_payload);
                return;
            }
            start_read();
        });
    }

    // Hands a request's answer to the request that waits for it; answers nobody waits
    // for (abandoned requests) and messages of other kinds are dropped. Gives why a
    // message cannot be read, when it cannot: an answer that cannot be matched to its
    // request would leave that request waiting.
    std::optional<std::string> deliver(const std::string& text) {
        auto parsed = parse_json(text);
        if (!parsed) return parsed.error();
        if (!parsed->is_object()) return "not a JSON object";
        const json& message = *parsed;
        auto op = message.find("op");
        if (op == message.end() || !op->is_number_integer()) return "no op code";
        if (*op != kOpRequestResponse) return std::nullopt;
        auto d = message.find("d");
        if (d == message.end() || !d->is_object()) return "an answer without its data";
        auto id = d->find("requestId");
        if (id == d->end() || !id->is_string()) return "an answer without its request id";
        std::lock_guard guard(mutex);
        auto found = pending.find(id->get<std::string>());
        if (found == pending.end()) {
            given_up.erase(id->get<std::string>());
            return std::nullopt;
        }
        found->second->result = response_result(*d);
        pending.erase(found);
        answered.notify_all();
        return std::nullopt;
    }

    // Whether the peer has closed or reset its end already, with nothing left unread: a
    // look at the socket, for a peer that went before the pending read has seen it go.
    bool peer_closed() {
        auto& socket = beast::get_lowest_layer(ws).socket();
        error_code ec;
        char byte;
        socket.non_blocking(true, ec);
        socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
        return ec == net::error::eof || ec == net::error::connection_reset;
    }

    // Called on the io thread. A peer that has gone answers no closing handshake; without
    // `handshake` none is tried.
    void close(websocket::close_code code, bool handshake = true) {
        if (closing) return;
        closing = true;
        if (!handshake || peer_gone.load() || peer_closed()) {
            close_socket();
            return;
        }
        ws.async_close(code, [this](error_code) { close_socket(); });
    }

    void close_socket() {
        beast::get_lowest_layer(ws).close();
        // A closing handshake that fails leaves the stream's close timer running, which
        // must not hold a dropped client's io thread.
        if (dropping) io.stop();
    }

    // Called on the io thread when the client is dropped: closes the connection (with the
    // handshake when `handshake`) and ends the io thread once the socket is closed.
    void drop(bool handshake) {
        dropping = true;
        if (closing && !beast::get_lowest_layer(ws).socket().is_open())
            io.stop();
        else
            close(websocket::close_code::normal, handshake);
    }

    static Result response_result(const json& d) {
        auto status = d.find("requestStatus");
        if (status == d.end() || !status->is_object()) return std::unexpected(std::string("answer without a status"));
        auto ok = status->find("result");
        if (ok != status->end() && ok->is_boolean() && ok->get<bool>()) {
            auto data = d.find("responseData");
            return data == d.end() ? json(nullptr) : *data;
        }
        auto code = status->find("code");
        std::string code_text = code != status->end() && code->is_number_integer() ? code->dump() : "unknown";
        // Keep in step with is_unknown_request_type().
        auto comment = status->find("comment");
        if (comment != status->end() && comment->is_string() && !comment->get<std::string>().empty())
            return std::unexpected(fmt::format("request failed (code {}): {}", code_text, comment->get<std::string>()));
        return std::unexpected(fmt::format("request failed (code {})", code_text));
    }

    void send(std::string text) {
        net::post(io, [this, text = std::move(text)]() mutable {
            if (closing) return;
            outbox.push_back(std::move(text));
            if (!writing) write_next();
        });
    }

    void write_next() {
        writing = true;
        ws.text(true);
        ws.async_write(net::buffer(outbox.front()), [this](error_code ec, std::size_t) {
            outbox.pop_front();
            if (ec) {
                writing = false;
                fail_all("connection lost: " + ec.message());
                return;
            }
            if (outbox.empty())
                writing = false;
            else
                write_next();
        });
    }
};

ObsClient::ObsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

// Wipes a password copy on every way out.
struct WipeOnExit {
    std::optional<std::string>& secret;
    ~WipeOnExit() {
        if (secret) sodium_memzero(secret->data(), secret->size());
    }
};

}  // namespace

std::expected<std::unique_ptr<ObsClient>, std::string> ObsClient::create(std::string_view host, std::uint16_t port,
                                                                         std::optional<std::string> password,
                                                                         std::chrono::milliseconds limit,
                                                                         ObsClientLimits limits,
                                                                         const CancelCheck& cancelled) {
    WipeOnExit wipe{password};
    if (sodium_init() < 0) return std::unexpected(std::string("the crypto library could not start"));
    if (cancelled && cancelled()) return std::unexpected(std::string(kCancelled));
    const auto deadline = Clock::now() + limit;
    auto impl = std::make_shared<Impl>(limits);
    impl->attempt_cancel = &cancelled;
    const std::string host_text(host);
    const std::string port_text = std::to_string(port);

    // Name resolution, raced against the deadline. The resolver and its timer use the io
    // context of `impl`, which open() may end: they go first.
    {
        tcp::resolver resolver(impl->io);
        net::steady_timer resolve_timer(impl->io, deadline);
        bool resolve_timed_out = false;
        resolve_timer.async_wait([&](error_code ec) {
            if (!ec) {
                resolve_timed_out = true;
                resolver.cancel();
            }
        });
        error_code ec = impl->run_step(
            [&](auto handler) {
                resolver.async_resolve(
                    host_text, port_text,
                    [&, handler = std::move(handler)](error_code e, tcp::resolver::results_type r) mutable {
                        resolve_timer.cancel();
                        for (const auto& entry : r) impl->addresses.push_back(entry.endpoint());
                        handler(e);
                    });
            },
            [&] { resolver.cancel(); });
        if (impl->attempt_cancelled) return std::unexpected(std::string(kCancelled));
        if (resolve_timed_out) return std::unexpected(fmt::format("no connection to {}:{} in time", host_text, port));
        if (ec) return std::unexpected(fmt::format("cannot resolve {}: {}", host_text, ec.message()));
    }
    return open(std::move(impl), host, port, password, deadline);
}

std::expected<std::unique_ptr<ObsClient>, std::string> ObsClient::create(
    std::string_view host, const std::vector<std::string>& addresses, std::uint16_t port,
    std::optional<std::string> password, std::chrono::milliseconds limit, ObsClientLimits limits,
    const CancelCheck& cancelled) {
    WipeOnExit wipe{password};
    if (sodium_init() < 0) return std::unexpected(std::string("the crypto library could not start"));
    if (cancelled && cancelled()) return std::unexpected(std::string(kCancelled));
    const auto deadline = Clock::now() + limit;
    auto impl = std::make_shared<Impl>(limits);
    impl->attempt_cancel = &cancelled;
    for (const auto& address : addresses) {
        error_code ec;
        const auto ip = net::ip::make_address(address, ec);
        if (ec) return std::unexpected(fmt::format("not an IP address: {}", address));
        impl->addresses.emplace_back(ip, port);
    }
    return open(std::move(impl), host, port, password, deadline);
}

std::expected<std::unique_ptr<ObsClient>, std::string> ObsClient::open(std::shared_ptr<Impl> impl,
                                                                       std::string_view host, std::uint16_t port,
                                                                       const std::optional<std::string>& password,
                                                                       std::chrono::steady_clock::time_point deadline) {
    const auto cancelled_error = [] { return std::unexpected(std::string(kCancelled)); };
    const std::string host_text(host);
    const std::string port_text = std::to_string(port);

    // Every address in turn until one accepts.
    auto& tcp_layer = beast::get_lowest_layer(impl->ws);
    tcp_layer.expires_at(deadline);
    error_code ec = impl->run_step([&](auto handler) { tcp_layer.async_connect(impl->addresses, std::move(handler)); });
    if (impl->attempt_cancelled) return cancelled_error();
    if (ec == beast::error::timeout)
        return std::unexpected(fmt::format("no connection to {}:{} in time", host_text, port));
    if (ec) return std::unexpected(fmt::format("cannot connect to {}:{}: {}", host_text, port, ec.message()));

    impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
        request.set(beast::http::field::user_agent, "reelvane");
    }));
    tcp_layer.expires_at(deadline);
    ec = impl->run_step(
        [&](auto handler) { impl->ws.async_handshake(host_text + ":" + port_text, "/", std::move(handler)); });
    if (impl->attempt_cancelled) return cancelled_error();
    if (ec == beast::error::timeout) return std::unexpected(std::string("no websocket handshake in time"));
    if (ec) return std::unexpected(fmt::format("websocket handshake failed: {}", ec.message()));

    auto hello = impl->read_message(deadline, "Hello");
    if (!hello) return std::unexpected(hello.error());
    auto op = hello->find("op");
    auto d = hello->find("d");
    if (op == hello->end() || *op != kOpHello || d == hello->end() || !d->is_object())
        return std::unexpected(std::string("the server did not start with Hello"));

    json identify = {{"rpcVersion", kRpcVersion}, {"eventSubscriptions", 0}};
    if (auto auth = d->find("authentication"); auth != d->end() && auth->is_object()) {
        auto challenge = auth->find("challenge");
        auto salt = auth->find("salt");
        if (challenge == auth->end() || !challenge->is_string() || salt == auth->end() || !salt->is_string())
            return std::unexpected(std::string("the server's authentication challenge is incomplete"));
        if (!password) return std::unexpected(std::string("the server asks for a password and none is set"));
        identify["authentication"] = auth_string(*password, salt->get<std::string>(), challenge->get<std::string>());
    }
    ec = impl->write_message(deadline, json{{"op", kOpIdentify}, {"d", identify}}.dump());
    if (impl->attempt_cancelled) return cancelled_error();
    if (ec == beast::error::timeout) return std::unexpected(std::string("sending Identify took too long"));
    if (ec) return std::unexpected(fmt::format("sending Identify failed: {}", ec.message()));

    auto identified = impl->read_message(deadline, "Identified");
    if (!identified) return std::unexpected(identified.error());
    if (auto reply_op = identified->find("op"); reply_op == identified->end() || *reply_op != kOpIdentified)
        return std::unexpected(std::string("the server did not answer Identify with Identified"));

    // From here on the websocket's own timeouts apply: none while idle (requests keep
    // their own limits), the close limit for the closing handshake.
    tcp_layer.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = impl->limits.close;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    impl->ws.set_option(timeouts);

    impl->attempt_cancel = nullptr;
    impl->io.restart();
    impl->start_read();
    Impl* raw = impl.get();
    impl->io_thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<ObsClient>(new ObsClient(std::move(impl)));
}

ObsClient::~ObsClient() {
    Impl* impl = impl_.get();
    bool handshake = false;
    {
        std::lock_guard guard(impl->mutex);
        handshake = !impl->broken && impl->given_up.empty();
    }
    net::post(impl->io, [impl, handshake] { impl->drop(handshake); });
    if (impl->io_thread.joinable()) impl->io_thread.join();
}

void ObsClient::peer_ended() { impl_->peer_gone.store(true); }

bool ObsClient::broken() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->broken.has_value();
}

void ObsClient::Waits::shorten(std::chrono::milliseconds grace) const {
    auto impl = impl_.lock();
    if (!impl) return;
    const auto deadline = Clock::now() + grace;
    std::lock_guard guard(impl->mutex);
    for (auto& [id, entry] : impl->pending) entry->answer_deadline = std::min(entry->answer_deadline, deadline);
    impl->answered.notify_all();
}

bool ObsClient::is_unknown_request_type(std::string_view error) {
    return error.starts_with(fmt::format("request failed (code {})", kStatusUnknownRequestType));
}

std::expected<nlohmann::json, std::string> ObsClient::request(std::string_view type, nlohmann::json data,
                                                              std::optional<std::chrono::milliseconds> limit,
                                                              const CancelCheck& cancelled) {
    if (cancelled && cancelled()) return std::unexpected(std::string(kCancelled));
    auto entry = std::make_shared<Impl::Pending>();
    entry->sent = Clock::now();
    entry->answer_deadline = entry->sent + impl_->limits.answer;
    const auto caller_deadline = limit ? entry->sent + *limit : Clock::time_point::max();
    std::string id;
    {
        std::lock_guard guard(impl_->mutex);
        if (impl_->broken) return std::unexpected(*impl_->broken);
        id = std::to_string(++impl_->next_id);
        impl_->pending.emplace(id, entry);
    }
    json d = {{"requestType", type}, {"requestId", id}};
    if (!data.is_null()) d["requestData"] = std::move(data);
    impl_->send(json{{"op", kOpRequest}, {"d", std::move(d)}}.dump());

    std::unique_lock guard(impl_->mutex);
    // The answer deadline may be brought forward meanwhile, so it is read on every wake.
    bool cancel_seen = false;
    while (!entry->result && !cancel_seen) {
        const auto until = std::min(entry->answer_deadline, caller_deadline);
        if (Clock::now() >= until) break;
        if (!cancelled) {
            impl_->answered.wait_until(guard, until);
            continue;
        }
        impl_->answered.wait_until(guard, std::min(until, Clock::now() + kCancelPoll));
        cancel_seen = cancelled();
    }
    if (entry->result) return std::move(*entry->result);
    impl_->pending.erase(id);
    if (cancel_seen || caller_deadline < entry->answer_deadline) impl_->given_up.insert(id);
    if (cancel_seen) return std::unexpected(std::string(kCancelled));
    if (caller_deadline < entry->answer_deadline)
        return std::unexpected(fmt::format("no answer within {} ms", limit->count()));
    // OBS itself is late: what the session sends after this would wait in vain too.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(entry->answer_deadline - entry->sent).count();
    impl_->fail_all_locked(fmt::format("OBS stopped answering (no answer to {} within {} ms)", type, waited));
    return std::unexpected(fmt::format("no answer within {} ms (OBS stopped answering)", waited));
}

}  // namespace reelvane::obs
