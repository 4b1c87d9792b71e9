// The websocket session and the request wrappers against the fake obs-websocket server.
#include "obs/obs_session.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "obs/obs_requests.h"
#include "obs_test_support.h"
#include "own_image_names.h"

namespace reelvane::obs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeObsServer;
using testing::TempDir;
using testing::write_text;

constexpr auto kShortLimit = 3s;

// A resource folder with an OBS websocket settings file and a settings store.
class SessionTest : public ::testing::Test {
protected:
    void set_obs_websocket_config(const json& config) {
        write_text(dir_.path() / "OBS/config/obs-studio/plugin_config/obs-websocket/config.json", config.dump());
    }
    void set_settings(const json& settings) { write_text(dir_.path() / "config.json", settings.dump()); }
    std::expected<void, std::string> connect() { return connect_obs(state_, settings_, kShortLimit); }
    bool connected() {
        return state_.obs_client.with_lock([](std::unique_ptr<ObsClient>& client) { return client != nullptr; });
    }

    TempDir dir_;
    SettingsStore settings_{dir_.path()};
    ObsState state_{testing_support::own_image_names().obs};
};

// --- port and password sources ---

struct PortCase {
    const char* name;
    std::function<json(std::uint16_t)> obs_file;  // null: no file
    std::function<json(std::uint16_t)> settings;
};

void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class PortSourceTest : public SessionTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortSourceTest, ReachesTheFakeServer) {
    FakeObsServer server;
    const auto& param = GetParam();
    if (param.obs_file) set_obs_websocket_config(param.obs_file(server.port()));
    set_settings(param.settings(server.port()));
    ASSERT_TRUE(connect()) << param.name;
    EXPECT_TRUE(connected());
}

INSTANTIATE_TEST_SUITE_P(Sources, PortSourceTest,
                         ::testing::Values(PortCase{"obs_file_port",
                                                    [](auto p) {
                                                        return json{{"server_port", p}};
                                                    },
                                                    [](auto) { return json::object(); }},
                                           PortCase{"settings_plus_text", nullptr,
                                                    [](auto p) {
                                                        return json{{"obs_port", "+" + std::to_string(p)}};
                                                    }},
                                           PortCase{"settings_text_too_big_keeps_file_port",
                                                    [](auto p) {
                                                        return json{{"server_port", p}};
                                                    },
                                                    [](auto) {
                                                        return json{{"obs_port", "70000"}};
                                                    }},
                                           PortCase{"settings_text_with_space_keeps_file_port",
                                                    [](auto p) {
                                                        return json{{"server_port", p}};
                                                    },
                                                    [](auto p) {
                                                        return json{{"obs_port", " " + std::to_string(p)}};
                                                    }},
                                           PortCase{"settings_number_modulo",
                                                    [](auto) {
                                                        return json{{"server_port", 1}};
                                                    },
                                                    [](auto p) {
                                                        return json{{"obs_port", p + 65536}};
                                                    }},
                                           PortCase{"file_number_modulo",
                                                    [](auto p) {
                                                        return json{{"server_port", p + 2 * 65536}};
                                                    },
                                                    [](auto) {
                                                        return json{{"obs_port", ""}};
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PasswordCase {
    const char* name;
    std::optional<std::string> server_password;  // what the fake asks for
    json obs_file;
    json settings;
    std::optional<std::string> error;  // nothing: success
};

void PrintTo(const PasswordCase& c, std::ostream* out) { *out << c.name; }

class PasswordTest : public SessionTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordTest, Authenticates) {
    const auto& param = GetParam();
    std::vector<std::string> options;
    if (param.server_password) options = {"--password", *param.server_password};
    FakeObsServer server(options);
    json file = param.obs_file;
    file["server_port"] = server.port();
    set_obs_websocket_config(file);
    set_settings(param.settings);
    auto result = connect();
    if (param.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *param.error);
        EXPECT_FALSE(connected());
    } else {
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(connected());
        auto identify = server.frames().at(0);
        EXPECT_EQ(identify["op"], 1);
        EXPECT_EQ(identify["d"].contains("authentication"), param.server_password.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PasswordTest,
    ::testing::Values(
        PasswordCase{"from_obs_file", "s3cret", {{"server_password", "s3cret"}}, json::object(), std::nullopt},
        PasswordCase{
            "settings_override", "s3cret", {{"server_password", "wrong"}}, {{"obs_password", "s3cret"}}, std::nullopt},
        PasswordCase{"empty_settings_password_keeps_file",
                     "s3cret",
                     {{"server_password", "s3cret"}},
                     {{"obs_password", ""}},
                     std::nullopt},
        PasswordCase{
            "none_needed_empty_file_password", std::nullopt, {{"server_password", ""}}, json::object(), std::nullopt},
        PasswordCase{
            "wrong", "s3cret", {{"server_password", "wrong"}}, json::object(), "OBS connect: authentication failed"},
        PasswordCase{"missing",
                     "s3cret",
                     {{"server_password", ""}},
                     json::object(),
                     "OBS connect: the server asks for a password and none is set"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, NothingListeningGivesTheConnectionError) {
    const auto port = testing::free_port();
    set_settings({{"obs_port", port}});
    auto result = connect();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "OBS connect: cannot connect to localhost:" + std::to_string(port) + ": Connection refused");
    EXPECT_FALSE(connected());
}

TEST_F(SessionTest, ServerThatNeverAnswersTheHandshakeRunsIntoTheLimit) {
    // A listening socket that is never accepted from: the TCP connection succeeds, the
    // websocket handshake gets no answer.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    set_settings({{"obs_port", ntohs(address.sin_port)}});
    auto result = connect_obs(state_, settings_, 300ms);
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "OBS connect: no websocket handshake in time");
}

TEST_F(SessionTest, HeldClientMakesConnectSucceedWithoutTraffic) {
    auto server = std::make_unique<FakeObsServer>();
    set_settings({{"obs_port", server->port()}});
    ASSERT_TRUE(connect());
    const auto frames = server->raw_frames().size();
    ASSERT_TRUE(connect());
    EXPECT_EQ(server->raw_frames().size(), frames);
    // A client whose OBS has gone away has lost its connection: the next connect replaces it.
    server.reset();
    while (!state_.obs_client.with_lock([](auto& client) { return client->broken(); }))
        std::this_thread::sleep_for(5ms);
    auto again = connect();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("OBS connect: cannot connect to localhost:")) << again.error();
    EXPECT_FALSE(connected());
}

// A broken session (its connection lost, or closed after an answer that cannot be read) is
// replaced at the next connect, so that a stream start after it runs on a new session.
TEST_F(SessionTest, ABrokenSessionIsReplacedAtTheNextConnect) {
    for (const auto& fake :
         {std::vector<std::string>{"--drop", "PauseRecord"}, std::vector<std::string>{"--garbled", "PauseRecord"}}) {
        SCOPED_TRACE(fake[0]);
        FakeObsServer server(fake);
        set_settings({{"obs_port", server.port()}});
        ObsState state(testing_support::own_image_names().obs);
        ASSERT_TRUE(connect_obs(state, settings_, kShortLimit));
        ASSERT_FALSE(pause_obs_record(state));
        auto started = start_obs_stream(state, settings_, "srt://example:9000");
        ASSERT_TRUE(started) << started.error();
        EXPECT_TRUE(state.obs_streaming);
        EXPECT_EQ(std::ranges::count(server.request_types(), "StartStream"), 1);
    }
}

// A connection attempt to a server that never answers the websocket handshake ends on
// the caller's cancel and when another thread abandons it, long before its limit; a later
// attempt keeps its own limit.
TEST_F(SessionTest, AConnectionAttemptEndsOnACancelOrWhenAbandoned) {
    constexpr auto kUnreached = std::chrono::minutes(10);
    for (bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "cancelled");
        FakeObsServer server({"--handshake-unanswered"});
        set_settings({{"obs_port", server.port()}});
        std::atomic<bool> cancel{false};
        auto attempt =
            std::async(std::launch::async, [&] { return connect_obs(state_, settings_, kUnreached, &cancel); });
        while (server.raw_frames().empty()) std::this_thread::sleep_for(5ms);  // the handshake has been sent
        if (abandon)
            abandon_obs_connect(state_);
        else
            cancel = true;
        auto result = attempt.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "OBS connect: cancelado");
        EXPECT_EQ(server.raw_frames(), (std::vector<std::string>{"GET / HTTP/1.1"}));
        EXPECT_FALSE(connected());
        cancel = false;
        EXPECT_EQ(connect_obs(state_, settings_, 300ms, &cancel).error(),
                  "OBS connect: no websocket handshake in time");
    }
}

// The TCP sockets of the machine as /proc/net/tcp lists them (IPv4 only).
struct TcpSocket {
    std::string local;   // "0100007F:1F90" for 127.0.0.1:8080, as the kernel prints it
    std::string remote;  // the same for the peer
    int state = 0;       // 1 established, 2 SYN sent
    unsigned long unread = 0;
};

std::vector<TcpSocket> tcp_sockets() {
    std::vector<TcpSocket> out;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, queues;
        TcpSocket socket;
        fields >> slot >> socket.local >> socket.remote >> std::hex >> socket.state >> queues;
        socket.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        out.push_back(socket);
    }
    return out;
}

// "127.0.0.2" and port 8080 as /proc/net/tcp writes them: "0200007F:1F90".
std::string proc_net_address(const std::string& address, std::uint16_t port) {
    in_addr ip{};
    ::inet_pton(AF_INET, address.c_str(), &ip);
    return fmt::format("{:08X}:{:04X}", ip.s_addr, port);
}

// Whether a connect to `address`:`port` is under way (its SYN sent, no answer yet).
bool connecting_to(const std::string& address, std::uint16_t port) {
    const auto peer = proc_net_address(address, port);
    return std::ranges::any_of(tcp_sockets(), [&](const TcpSocket& s) { return s.remote == peer && s.state == 2; });
}

// A listening socket on `address`:`port` whose accept queue is full: its backlog is 0 and
// one connection, never accepted, fills it. Linux drops the SYNs that come then, so that a
// connect to it neither succeeds nor fails.
class FullListener {
public:
    FullListener(const std::string& address, std::uint16_t port) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 0) != 0)
            throw std::runtime_error("cannot listen on " + address);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("cannot fill the accept queue on " + address);
    }
    ~FullListener() {
        ::close(filler_);
        ::close(listener_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

private:
    int listener_ = -1;
    int filler_ = -1;
};

// A cancel during the TCP connect ends the whole attempt, whichever of the addresses a name
// resolves to it has reached, long before its limit: while the first of two addresses
// whose accept queues are full is tried (the attempt does not go on to the second), and
// while the second is tried after the first refused.
TEST(ObsClientConnectTest, ACancelDuringTheTcpConnectEndsTheAttemptAtAnyAddress) {
    constexpr auto kUnreached = std::chrono::minutes(10);
    struct Case {
        const char* name;
        std::vector<std::string> full;  // the addresses with a full accept queue
        std::vector<std::string> addresses;
        std::string cancel_at;
    };
    const std::vector<Case> cases = {
        {"first of two full", {"127.0.0.1", "127.0.0.2"}, {"127.0.0.1", "127.0.0.2"}, "127.0.0.1"},
        {"second after a refusal", {"127.0.0.2"}, {"127.0.0.3", "127.0.0.2"}, "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = testing::free_port();
        std::vector<std::unique_ptr<FullListener>> listeners;
        for (const auto& address : c.full) listeners.push_back(std::make_unique<FullListener>(address, port));
        std::atomic<bool> cancel{false};
        auto attempt = std::async(std::launch::async, [&] {
            return ObsClient::create("localhost", c.addresses, port, std::nullopt, kUnreached, {},
                                     [&] { return cancel.load(); });
        });
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!connecting_to(c.cancel_at, port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(connecting_to(c.cancel_at, port));
        cancel = true;
        // Far below the limit, also on a loaded machine.
        const bool ended = attempt.wait_for(30s) == std::future_status::ready;
        // Whatever the attempt still waits for is refused from here on.
        listeners.clear();
        EXPECT_TRUE(ended);
        auto result = attempt.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "cancelado");
    }
}

// A connect waiting for the client's lock, which a request that OBS does not answer holds,
// ends on a cancel and when abandoned meanwhile, long before its limit.
TEST_F(SessionTest, AConnectWaitingForTheLockEndsOnACancelOrWhenAbandoned) {
    constexpr auto kUnreached = std::chrono::minutes(10);
    for (bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "cancelled");
        FakeObsServer server({"--silent", "PauseRecord"});
        set_settings({{"obs_port", server.port()}});
        ObsState state(testing_support::own_image_names().obs, ObsInstances::Single, {.answer = kUnreached});
        ASSERT_TRUE(connect_obs(state, settings_, kShortLimit));
        auto paused = std::async(std::launch::async, [&] { return pause_obs_record(state); });
        while (server.request_types().empty()) std::this_thread::sleep_for(5ms);  // the lock is held
        std::atomic<bool> cancel{false};
        auto attempt =
            std::async(std::launch::async, [&] { return connect_obs(state, settings_, kUnreached, &cancel); });
        if (!abandon) cancel = true;
        // An abandon counts for an attempt already made: until the attempt has begun, one
        // issued is for nobody, so they are issued until it ends.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (attempt.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
            if (abandon) abandon_obs_connect(state);
        const bool ended = attempt.wait_for(0s) == std::future_status::ready;
        shorten_obs_waits(state, 0ms);  // ends the unanswered request, which frees the lock
        EXPECT_TRUE(ended);
        auto result = attempt.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "OBS connect: cancelado");
        EXPECT_FALSE(paused.get());
    }
}

// An OBS that answers nothing any more, not even the closing handshake (its process is
// stopped): a client told that its OBS has ended drops without waiting out a close limit
// far longer than any drop takes; one that is not told gives the handshake its close limit.
// Whether the process `pid` shows as stopped by a signal, waiting up to 30 s.
bool stopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        if (const auto end = line.rfind(')'); end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T')
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST_F(SessionTest, AClientToldItsOBSHasEndedDropsWithoutTheClosingHandshake) {
    constexpr auto kUnreachedClose = std::chrono::minutes(10);
    for (bool told : {true, false}) {
        SCOPED_TRACE(told);
        FakeObsServer server;
        auto client = ObsClient::create("localhost", server.port(), std::nullopt, kShortLimit,
                                        {.close = told ? kUnreachedClose : 300ms});
        ASSERT_TRUE(client) << client.error();
        ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
        // The signal takes effect a moment later; until then the fake still answers a close.
        ASSERT_TRUE(stopped(server.pid()));
        if (told) (*client)->peer_ended();
        const auto dropping = std::chrono::steady_clock::now();
        client->reset();
        const auto took = std::chrono::steady_clock::now() - dropping;
        if (told)
            EXPECT_LT(took, kUnreachedClose / 2);
        else
            EXPECT_GE(took, 300ms);
    }
}

// Whether the peer of the fake's connections has sent what the fake has not read yet.
bool unread_by(const FakeObsServer& server) {
    const auto local = proc_net_address("127.0.0.1", server.port());
    return std::ranges::any_of(tcp_sockets(), [&](const TcpSocket& s) { return s.local == local && s.unread > 0; });
}

// A drop never waits for a closing handshake that cannot come, with the close limit far
// above any drop: a client that gave up a request OBS has not answered (its limit passed,
// or a cancel) drops without the handshake, which an OBS that stopped answering would not
// answer either, and one whose handshake fails as the connection goes ends at once.
TEST_F(SessionTest, ADropNeverWaitsForAHandshakeThatCannotCome) {
    constexpr auto kUnreached = std::chrono::minutes(10);
    enum class Case { LimitPassed, Cancelled, LostDuringTheHandshake };
    for (const auto c : {Case::LimitPassed, Case::Cancelled, Case::LostDuringTheHandshake}) {
        SCOPED_TRACE(static_cast<int>(c));
        FakeObsServer server({"--stop-at", "GetVersion"});
        auto client = ObsClient::create("localhost", server.port(), std::nullopt, kShortLimit,
                                        {.answer = kUnreached, .close = kUnreached});
        ASSERT_TRUE(client) << client.error();
        if (c == Case::LimitPassed) {
            auto version = (*client)->request("GetVersion", nullptr, 200ms);
            ASSERT_FALSE(version) << version->dump();
            EXPECT_EQ(version.error(), "no answer within 200 ms");
        } else if (c == Case::Cancelled) {
            std::atomic<bool> cancel{false};
            auto version = std::async(std::launch::async, [&] {
                return (*client)->request("GetVersion", nullptr, std::nullopt, [&] { return cancel.load(); });
            });
            ASSERT_TRUE(stopped(server.pid()));
            cancel = true;
            EXPECT_EQ(version.get().error(), "cancelado");
        } else {
            ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
        }
        ASSERT_TRUE(stopped(server.pid()));
        auto drop = std::async(std::launch::async, [&] { client->reset(); });
        if (c == Case::LostDuringTheHandshake) {
            // The closing frame has reached the stopped fake; its end goes now.
            while (!unread_by(server)) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
        }
        // Far below the close limit, also on a loaded machine.
        const bool dropped = drop.wait_for(30s) == std::future_status::ready;
        ::kill(server.pid(), SIGCONT);  // a drop still waiting gets its handshake answered
        EXPECT_TRUE(dropped);
    }
}

TEST(ObsConnectionSettingsTest, AppliesEachSourceInOrder) {
    TempDir dir;
    const auto obs = dir.path() / "OBS";
    const auto file = obs / "config/obs-studio/plugin_config/obs-websocket/config.json";
    struct Case {
        const char* name;
        std::optional<std::string> file_text;
        json settings;
        std::uint16_t port;
        std::optional<std::string> password;
    };
    const std::vector<Case> cases = {
        {"defaults", std::nullopt, json::object(), 4455, std::nullopt},
        {"file_port", R"({"server_port":4460})", json::object(), 4460, std::nullopt},
        {"file_port_as_text_ignored", R"({"server_port":"4460"})", json::object(), 4455, std::nullopt},
        {"file_negative_ignored", R"({"server_port":-1})", json::object(), 4455, std::nullopt},
        {"file_fraction_ignored", R"({"server_port":4460.5})", json::object(), 4455, std::nullopt},
        {"file_not_object", R"([4460])", json::object(), 4455, std::nullopt},
        {"file_invalid", R"({"server_port":)", {{"obs_port", 4470}}, 4470, std::nullopt},
        {"plus_text", std::nullopt, {{"obs_port", "+4461"}}, 4461, std::nullopt},
        {"text_70000", R"({"server_port":4460})", {{"obs_port", "70000"}}, 4460, std::nullopt},
        {"number_70000", std::nullopt, {{"obs_port", 70000}}, 4464, std::nullopt},
        {"leading_space", std::nullopt, {{"obs_port", " 4461"}}, 4455, std::nullopt},
        {"empty_text", std::nullopt, {{"obs_port", ""}}, 4455, std::nullopt},
        {"sign_only", std::nullopt, {{"obs_port", "+"}}, 4455, std::nullopt},
        {"boolean", std::nullopt, {{"obs_port", true}}, 4455, std::nullopt},
        {"file_password", R"({"server_password":"a"})", json::object(), 4455, "a"},
        {"file_password_empty", R"({"server_password":""})", json::object(), 4455, std::nullopt},
        {"settings_password", R"({"server_password":"a"})", {{"obs_password", "b"}}, 4455, "b"},
        {"settings_password_empty", R"({"server_password":"a"})", {{"obs_password", ""}}, 4455, "a"},
        {"settings_password_number", R"({"server_password":"a"})", {{"obs_password", 5}}, 4455, "a"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (c.file_text) write_text(file, *c.file_text);
        auto got = obs_connection_settings(obs, c.settings);
        EXPECT_EQ(got.port, c.port) << c.name;
        EXPECT_EQ(got.password, c.password) << c.name;
    }
    // Without a resource folder only the settings store counts.
    write_text(file, R"({"server_port":4460})");
    EXPECT_EQ(obs_connection_settings(std::nullopt, json{{"obs_port", 4471}}).port, 4471);
    EXPECT_EQ(obs_connection_settings(std::nullopt, json::object()).port, 4455);
}

// OBS Studio 29's obs-websocket keeps its settings in global.ini; that file counts only
// when config.json is absent.
TEST(ObsConnectionSettingsTest, GlobalIniWhenConfigJsonIsAbsent) {
    TempDir dir;
    const auto obs = dir.path() / "OBS";
    const auto config = obs / "config/obs-studio";
    struct Case {
        const char* name;
        std::optional<std::string> config_json;
        std::string global_ini;
        json settings;
        std::uint16_t port;
        std::optional<std::string> password;
    };
    const std::string websocket =
        "[General]\r\nServerPort=1\r\n[OBSWebSocket]\r\nFirstLoad=false\r\n"
        "ServerEnabled=true\r\nServerPort=4470\r\n";
    const std::vector<Case> cases = {
        {"port_and_password", std::nullopt, websocket + "AuthRequired=true\nServerPassword=pw\n", json::object(), 4470,
         "pw"},
        {"auth_off_no_password", std::nullopt, websocket + "AuthRequired=false\nServerPassword=pw\n", json::object(),
         4470, std::nullopt},
        {"bad_port_ignored", std::nullopt, "[OBSWebSocket]\nServerPort=70000\n", json::object(), 4455, std::nullopt},
        {"other_section_only", std::nullopt, "[General]\nServerPort=4470\n", json::object(), 4455, std::nullopt},
        {"settings_store_after",
         std::nullopt,
         websocket + "ServerPassword=pw\n",
         {{"obs_port", 4471}, {"obs_password", "mine"}},
         4471,
         "mine"},
        {"config_json_wins", R"({"server_port":4460})", websocket + "ServerPassword=pw\n", json::object(), 4460,
         std::nullopt},
        {"invalid_config_json_still_wins", "{", websocket, json::object(), 4455, std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(config);
        if (c.config_json) write_text(config / "plugin_config/obs-websocket/config.json", *c.config_json);
        write_text(config / "global.ini", c.global_ini);
        auto got = obs_connection_settings(obs, c.settings);
        EXPECT_EQ(got.port, c.port) << c.name;
        EXPECT_EQ(got.password, c.password) << c.name;
    }
}

// --- requests ---

class RequestTest : public SessionTest {
protected:
    void start(std::vector<std::string> options = {}) {
        server_ = std::make_unique<FakeObsServer>(std::move(options));
        set_settings({{"obs_port", server_->port()}});
        auto connected = connect();
        ASSERT_TRUE(connected) << connected.error();
    }
    std::unique_ptr<FakeObsServer> server_;
};

TEST_F(RequestTest, RecordingSequenceKeepsTheFlag) {
    start();
    EXPECT_EQ(get_obs_filename_format(state_),
              std::nullopt);  // unset: the callers skip the restore
    ASSERT_TRUE(set_obs_filename_format(state_, "match-clip"));
    EXPECT_EQ(get_obs_filename_format(state_), "match-clip");
    ASSERT_TRUE(set_obs_record_directory(state_, "/videos"));

    ASSERT_TRUE(start_obs_record(state_));
    EXPECT_TRUE(state_.obs_streaming);
    ASSERT_TRUE(pause_obs_record(state_));
    EXPECT_TRUE(state_.obs_streaming);
    ASSERT_TRUE(resume_obs_record(state_));
    EXPECT_TRUE(state_.obs_streaming);
    auto path = stop_obs_record(state_);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, "/videos/match-clip.mkv");
    EXPECT_FALSE(state_.obs_streaming);

    auto frames = server_->frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1]["d"]["requestData"],
              (json{{"parameterCategory", "Output"}, {"parameterName", "FilenameFormatting"}}));
}

TEST_F(RequestTest, RefusedStopLeavesTheFlag) {
    start();
    state_.obs_streaming = true;
    auto path = stop_obs_record(state_);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "StopRecord: request failed (code 501): The output is not running.");
    EXPECT_TRUE(state_.obs_streaming);
}

// Each wrapper with a failure status from OBS: its prefix and the flag as it was.
TEST_F(RequestTest, FailureStatusesGetTheWrapperPrefix) {
    struct Case {
        std::string request;
        std::function<std::optional<std::string>(ObsState&, const SettingsStore&)> call;
    };
    auto error_of = [](auto result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::vector<Case> cases = {
        {"StartRecord", [&](auto& s, auto&) { return error_of(start_obs_record(s)); }},
        {"StopRecord", [&](auto& s, auto&) { return error_of(stop_obs_record(s)); }},
        {"PauseRecord", [&](auto& s, auto&) { return error_of(pause_obs_record(s)); }},
        {"ResumeRecord", [&](auto& s, auto&) { return error_of(resume_obs_record(s)); }},
        {"SetProfileParameter", [&](auto& s, auto&) { return error_of(set_obs_filename_format(s, "x")); }},
        {"SetRecordDirectory", [&](auto& s, auto&) { return error_of(set_obs_record_directory(s, "/v")); }},
        {"SetStreamServiceSettings", [&](auto& s, auto& st) { return error_of(start_obs_stream(s, st, "srt://h:1")); }},
    };
    std::vector<std::string> options;
    for (const auto& c : cases) options.insert(options.end(), {"--fail", c.request + "=600"});
    start(options);
    for (bool flag : {false, true}) {
        for (const auto& c : cases) {
            state_.obs_streaming = flag;
            auto error = c.call(state_, settings_);
            EXPECT_EQ(error, c.request + ": request failed (code 600): fake failure");
            EXPECT_EQ(state_.obs_streaming, flag) << c.request;
        }
    }
    state_.obs_streaming = false;
    EXPECT_EQ(get_obs_filename_format(state_), std::nullopt);
}

TEST_F(RequestTest, NullParameterValueGivesNothing) {
    start({"--null-parameter-value"});
    ASSERT_TRUE(set_obs_filename_format(state_, "kept"));
    EXPECT_EQ(get_obs_filename_format(state_), std::nullopt);
}

TEST_F(RequestTest, StopWithoutOutputPathIsAnError) {
    start({"--no-output-path"});
    ASSERT_TRUE(start_obs_record(state_));
    auto path = stop_obs_record(state_);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "StopRecord: the answer has no text \"outputPath\"");
    EXPECT_TRUE(state_.obs_streaming);
}

// OBS answers StopRecord before the file is finished: the wait lasts until the output is
// no longer active, and no longer than its limit.
TEST_F(RequestTest, WaitForTheStoppedRecordingToFinish) {
    start({"--finish-ms", "400"});
    ASSERT_TRUE(start_obs_record(state_));
    // Taken before the request is sent: OBS starts finishing only once it has it.
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_obs_record(state_));
    EXPECT_EQ(start_obs_record(state_).error(),
              "StartRecord: request failed (code 500): The output is already running.");
    ASSERT_TRUE(wait_obs_record_finished(state_, 5s, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - stopping, 400ms);
    EXPECT_TRUE(start_obs_record(state_));
    auto drop = [this] { state_.obs_client.with_lock([](auto& client) { client.reset(); }); };

    drop();
    start({"--finish-ms", "5000"});
    ASSERT_TRUE(start_obs_record(state_));
    ASSERT_TRUE(stop_obs_record(state_));
    EXPECT_EQ(wait_obs_record_finished(state_, 200ms, 20ms).error(),
              "StopRecord: OBS did not finish the file within 200 ms");

    drop();
    start({"--fail", "GetRecordStatus=600"});
    EXPECT_EQ(wait_obs_record_finished(state_, 1s, 20ms).error(),
              "GetRecordStatus: request failed (code 600): fake failure");
}

// OBS answers StartRecord before its output runs and refuses StopRecord until it does:
// the start lasts until the output runs, and a stop sent meanwhile waits for it and for
// the output's first packet.
TEST_F(RequestTest, StartLastsUntilTheOutputRuns) {
    start({"--record-start-ms", "200", "--first-packet-ms", "200"});
    const auto starting = std::chrono::steady_clock::now();
    auto started = std::async(std::launch::async, [this] { return start_obs_record(state_); });
    while (server_->request_types().empty()) std::this_thread::sleep_for(5ms);
    auto path = stop_obs_record(state_, 5s);
    ASSERT_TRUE(started.get());
    EXPECT_GE(std::chrono::steady_clock::now() - starting, 400ms);
    ASSERT_TRUE(path) << path.error();
    auto types = server_->request_types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "StartRecord");
    EXPECT_EQ(types.back(), "StopRecord");
    EXPECT_EQ(std::ranges::count(types, "GetRecordStatus"), static_cast<long>(types.size()) - 2);

    // An output that does not run within the limit fails the start; OBS was asked to
    // record all the same.
    state_.obs_client.with_lock([](auto& client) { client.reset(); });
    start({"--record-start-ms", "5000"});
    state_.obs_streaming = false;
    EXPECT_EQ(start_obs_record(state_, {.limit = 200ms, .poll = 20ms}).error(),
              "StartRecord: OBS did not start the recording within 200 ms");
    EXPECT_TRUE(state_.obs_streaming);
    EXPECT_EQ(stop_obs_record(state_).error(), "StopRecord: request failed (code 501): The output is not running.");
}

TEST_F(RequestTest, AbandonedStopDoesNotAnswerTheNextRequest) {
    start({"--delay", "StopRecord=1500"});
    ASSERT_TRUE(start_obs_record(state_));
    auto path = stop_obs_record(state_, 200ms);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "StopRecord: no answer within 200 ms");
    EXPECT_TRUE(state_.obs_streaming);
    // The late StopRecord answer arrives while these wait; each gets its own answer.
    ASSERT_TRUE(set_obs_filename_format(state_, "next"));
    EXPECT_EQ(get_obs_filename_format(state_), "next");
    auto version = state_.obs_client.with_lock([](auto& client) { return client->request("GetVersion"); });
    ASSERT_TRUE(version);
    EXPECT_EQ((*version)["obsWebSocketVersion"], "5.1.0");
}

// OBS Studio 29 does not know SetRecordDirectory; the profile's record paths of both
// output modes take the folder instead. A newer OBS gets the request alone.
TEST_F(RequestTest, RecordDirectoryFallsBackToTheProfileRecordPaths) {
    for (bool knows_request : {false, true}) {
        start(knows_request ? std::vector<std::string>{"--record-directory-request"} : std::vector<std::string>{});
        ASSERT_TRUE(set_obs_record_directory(state_, "/videos/out"));
        std::vector<json> sent;
        for (const auto& frame : server_->frames())
            if (frame["op"] == 6) sent.push_back(frame["d"]["requestData"]);
        std::vector<json> expected = {{{"recordDirectory", "/videos/out"}}};
        if (!knows_request) {
            expected.push_back({{"parameterCategory", "SimpleOutput"},
                                {"parameterName", "FilePath"},
                                {"parameterValue", "/videos/out"}});
            expected.push_back(
                {{"parameterCategory", "AdvOut"}, {"parameterName", "RecFilePath"}, {"parameterValue", "/videos/out"}});
        }
        EXPECT_EQ(sent, expected) << knows_request;
        ASSERT_TRUE(start_obs_record(state_));
        EXPECT_EQ(stop_obs_record(state_), "/videos/out/recording.mkv");
        state_.obs_client.with_lock([](auto& client) { client.reset(); });
    }
    // A refusal for another reason is the wrapper's error, without the fallback.
    start({"--fail", "SetProfileParameter=600"});
    EXPECT_EQ(set_obs_record_directory(state_, "/v").error(),
              "SetProfileParameter: request failed (code 600): fake failure");
}

// The limit covers the wait for the lock: a request held up behind another one that OBS
// does not answer is given up in time and never sent.
TEST_F(RequestTest, LimitCoversTheWaitForTheLock) {
    start({"--silent", "PauseRecord"});
    ASSERT_TRUE(start_obs_record(state_));
    auto pause = std::async(std::launch::async, [this] { return pause_obs_record(state_, 5s); });
    while (server_->request_types().back() != "PauseRecord") std::this_thread::sleep_for(10ms);
    const auto started = std::chrono::steady_clock::now();
    auto stopped = stop_obs_record(state_, 300ms);
    // Far below the 5 s that waiting for the lock would take, also on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "StopRecord: no answer within 300 ms (OBS is busy)");
    EXPECT_FALSE(pause.get());
    EXPECT_EQ(server_->request_types().back(), "PauseRecord");
    EXPECT_TRUE(state_.obs_streaming);
    // The session is still good for the next request.
    EXPECT_TRUE(stop_obs_record(state_));
}

TEST_F(RequestTest, StreamStatusAndStopOnTheHeldClient) {
    start();
    auto on_client = [this](auto fn) {
        return state_.obs_client.with_lock([&](std::unique_ptr<ObsClient>& client) { return fn(*client); });
    };
    EXPECT_EQ(on_client([](ObsClient& c) { return obs_stream_active(c); }), false);
    ASSERT_TRUE(start_obs_stream(state_, settings_, "srt://example:9000"));
    EXPECT_EQ(on_client([](ObsClient& c) { return obs_stream_active(c); }), true);
    EXPECT_TRUE(on_client([](ObsClient& c) { return stop_obs_stream(c); }));
    EXPECT_EQ(on_client([](ObsClient& c) { return obs_stream_active(c); }), false);
    EXPECT_EQ(on_client([](ObsClient& c) { return stop_obs_stream(c); }).error(),
              "StopStream: request failed (code 501): The output is not running.");
    // The start looked at the stream's status until it sent.
    auto types = server_->request_types();
    EXPECT_EQ(
        std::vector<std::string>(types.begin(), types.begin() + 4),
        (std::vector<std::string>{"GetStreamStatus", "SetStreamServiceSettings", "StartStream", "GetStreamStatus"}));
    EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
              (std::vector<std::string>{"StopStream", "GetStreamStatus", "StopStream"}));
}

// A started stream counts once it sends; one whose address does not answer is stopped and
// the start fails naming the address without its query.
TEST_F(RequestTest, StartStreamWaitsUntilTheStreamSends) {
    const ObsStreamStartTimings timings{.send_limit = 500ms, .poll = 20ms};
    start();
    ASSERT_TRUE(start_obs_stream(state_, settings_, "srt://example:9000", timings));
    auto status = obs_stream_status(state_);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->sending());
    EXPECT_TRUE(state_.obs_streaming);

    state_.obs_client.with_lock([](std::unique_ptr<ObsClient>& client) { client.reset(); });
    start({"--stream-unanswered"});
    state_.obs_streaming = false;
    auto failed = start_obs_stream(state_, settings_, "srt://example:9000?passphrase=secret", timings);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "la dirección SRT srt://example:9000 no respondió (OBS no empezó a enviar en 500 ms)");
    EXPECT_FALSE(state_.obs_streaming);
    // The stream is stopped and its service emptied.
    auto types = server_->request_types();
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
              (std::vector<std::string>{"StopStream", "SetStreamServiceSettings"}));
    EXPECT_EQ(server_->frames().back()["d"]["requestData"]["streamServiceSettings"]["server"], "");
    EXPECT_GE(std::count(types.begin(), types.end(), "GetStreamStatus"), 2);
}

TEST_F(RequestTest, SilentRequestIsAbandonedAtItsLimit) {
    start({"--silent", "PauseRecord"});
    ASSERT_TRUE(start_obs_record(state_));
    auto paused = pause_obs_record(state_, 200ms);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), "PauseRecord: no answer within 200 ms");
    EXPECT_TRUE(resume_obs_record(state_).error().starts_with("ResumeRecord: request failed (code 503)"));
}

TEST_F(RequestTest, DroppedConnectionFailsThisAndLaterRequests) {
    start({"--drop", "StartRecord"});
    auto started = start_obs_record(state_);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("StartRecord: connection lost: ")) << started.error();
    EXPECT_FALSE(state_.obs_streaming);
    auto paused = pause_obs_record(state_);
    ASSERT_FALSE(paused);
    EXPECT_TRUE(paused.error().starts_with("PauseRecord: connection lost: ")) << paused.error();
    EXPECT_TRUE(connected());  // the wrappers never drop the session
}

// An OBS that stops answering, or sends what cannot be read, breaks the session: the
// request fails with the reason, within the answer limit for the first and at once for
// the second, and every later request fails at once, as on a broken connection.
TEST_F(SessionTest, AnOBSThatStopsAnsweringOrCannotBeReadBreaksTheSession) {
    struct Case {
        std::vector<std::string> fake;
        std::chrono::milliseconds answer_limit;
        std::function<std::expected<void, std::string>(ObsState&, const SettingsStore&)> start;
        std::string error;  // found at the start of the start's error
        std::string later;  // found at the start of a later request's error
    };
    const auto record = [](ObsState& state, const SettingsStore&) { return start_obs_record(state); };
    const auto stream = [](ObsState& state, const SettingsStore& settings) {
        return start_obs_stream(state, settings, "srt://example:9000");
    };
    const std::string unreadable = "OBS sent a message that cannot be read (";
    // An unreadable answer ends the wait long before the answer limit would.
    const std::vector<Case> cases = {
        {{"--freeze-at", "StartRecord"},
         300ms,
         record,
         "StartRecord: no answer within 300 ms (OBS stopped answering)",
         "PauseRecord: OBS stopped answering (no answer to StartRecord within 300 ms)"},
        {{"--freeze-at", "StartStream"},
         300ms,
         stream,
         "StartStream: no answer within 300 ms (OBS stopped answering)",
         "PauseRecord: OBS stopped answering (no answer to StartStream within 300 ms)"},
        {{"--nested", "StartRecord=65"},
         60s,
         record,
         "StartRecord: " + unreadable + "nested deeper than 64 levels)",
         "PauseRecord: " + unreadable + "nested deeper than 64 levels)"},
        {{"--garbled", "StartRecord"}, 60s, record, "StartRecord: " + unreadable, "PauseRecord: " + unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fake[0] + " " + c.fake[1]);
        FakeObsServer server(c.fake);
        set_settings({{"obs_port", server.port()}});
        ObsState state(testing_support::own_image_names().obs, ObsInstances::Single, {.answer = c.answer_limit});
        ASSERT_TRUE(connect_obs(state, settings_, kShortLimit));
        auto started = c.start(state, settings_);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
        EXPECT_FALSE(state.obs_streaming);
        auto paused = pause_obs_record(state);
        ASSERT_FALSE(paused);
        EXPECT_TRUE(paused.error().starts_with(c.later)) << paused.error();
    }
}

// A cancel cuts short the wait of a request that OBS does not answer, within its grace;
// requests sent later keep the session's limit.
TEST_F(SessionTest, ShortenedWaitsEndARequestOBSDoesNotAnswer) {
    FakeObsServer server({"--freeze-at", "PauseRecord"});
    set_settings({{"obs_port", server.port()}});
    ObsState state(testing_support::own_image_names().obs, ObsInstances::Single, {.answer = 60s});
    ASSERT_TRUE(connect_obs(state, settings_, kShortLimit));
    shorten_obs_waits(state, 0ms);  // nothing waits yet
    ASSERT_TRUE(start_obs_record(state));
    auto paused = std::async(std::launch::async, [&] { return pause_obs_record(state); });
    const auto pause_sent = [&] {
        const auto types = server.request_types();
        return !types.empty() && types.back() == "PauseRecord";
    };
    while (!pause_sent()) std::this_thread::sleep_for(10ms);
    shorten_obs_waits(state, 100ms);
    // Far below the answer limit of 60 s, also on a loaded machine.
    ASSERT_EQ(paused.wait_for(30s), std::future_status::ready);
    const auto error = paused.get().error();
    EXPECT_TRUE(error.starts_with("PauseRecord: no answer within ") && error.ends_with(" ms (OBS stopped answering)"))
        << error;
    EXPECT_TRUE(resume_obs_record(state).error().starts_with(
        "ResumeRecord: OBS stopped answering (no answer to PauseRecord within "));
}

TEST_F(RequestTest, StreamServiceIsSentWithSortedKeys) {
    start();
    auto result = state_.obs_client.with_lock([](auto& client) { return set_obs_stream_service(*client, ""); });
    ASSERT_TRUE(result);
    auto frames = server_->raw_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.back().find(R"("requestData":{"streamServiceSettings":{"key":"","server":"","use_auth":false},)"
                                 R"("streamServiceType":"rtmp_custom"})"),
              std::string::npos)
        << frames.back();
}

TEST_F(RequestTest, StartStreamConnectsItselfAndSetsTheFlag) {
    server_ = std::make_unique<FakeObsServer>();
    set_settings({{"obs_port", server_->port()}});
    ASSERT_TRUE(start_obs_stream(state_, settings_, "srt://example:9000?passphrase=x"));
    EXPECT_TRUE(state_.obs_streaming);
    auto types = server_->request_types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
              (std::vector<std::string>{"SetStreamServiceSettings", "StartStream", "GetStreamStatus"}));
    EXPECT_EQ(server_->frames()[1]["d"]["requestData"]["streamServiceSettings"]["server"],
              "srt://example:9000?passphrase=x");
    // Already streaming: refused, and the flag keeps its earlier value.
    state_.obs_streaming = false;
    auto again = start_obs_stream(state_, settings_, "srt://example:9000");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "StartStream: request failed (code 500): The output is already running.");
    EXPECT_FALSE(state_.obs_streaming);
}

TEST_F(RequestTest, StartStreamReturnsTheConnectError) {
    set_settings({{"obs_port", testing::free_port()}});
    auto result = start_obs_stream(state_, settings_, "srt://example:9000");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("OBS connect: cannot connect to localhost:")) << result.error();
    EXPECT_FALSE(state_.obs_streaming);
}

TEST_F(RequestTest, RefreshOfAMissingInputReportsNothing) {
    start();
    refresh_browser_source(state_, "NoSuchInput");
    refresh_browser_source(state_, "Navegador");
    auto frames = server_->frames();
    ASSERT_EQ(frames.size(), 3u);  // Identify and the two requests
    EXPECT_EQ(frames[1]["d"]["requestData"], (json{{"inputName", "NoSuchInput"}, {"propertyName", "refreshnocache"}}));
}

TEST_F(SessionTest, EmptySlotSendsNothing) {
    FakeObsServer server;  // listening, but no wrapper may connect to it
    set_settings({{"obs_port", server.port()}});
    EXPECT_EQ(start_obs_record(state_).error(), "OBS no conectado");
    EXPECT_EQ(stop_obs_record(state_).error(), "OBS no conectado");
    EXPECT_EQ(pause_obs_record(state_).error(), "OBS no conectado");
    EXPECT_EQ(resume_obs_record(state_).error(), "OBS no conectado");
    EXPECT_EQ(set_obs_filename_format(state_, "x").error(), "OBS no conectado");
    EXPECT_EQ(set_obs_record_directory(state_, "/v").error(), "OBS no conectado");
    EXPECT_EQ(get_obs_filename_format(state_), std::nullopt);
    refresh_browser_source(state_, "Navegador");
    EXPECT_FALSE(state_.obs_streaming);
    EXPECT_TRUE(server.raw_frames().empty());
    EXPECT_FALSE(connected());
}

}  // namespace
}  // namespace reelvane::obs
