#include "platform/audio_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "pulse_server.h"

using namespace reelvane::platform;
using reelvane::testing_support::PulseServer;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;

namespace {

auto Endpoint(const std::string& id, const std::string& name, const std::string& loopback = "") {
    return AllOf(Field(&AudioEndpoint::id, id), Field(&AudioEndpoint::name, name),
                 Field(&AudioEndpoint::loopback_source, loopback));
}

class AudioEndpoints : public ::testing::Test {
protected:
    PulseServer server;
};

TEST_F(AudioEndpoints, ListsSinksAsOutputsAndNonMonitorSourcesAsMicrophonesInServerOrder) {
    server.add_sink("reelvane_speakers", "Test Speakers");
    server.add_source("reelvane_mic_b", "Micrófono USB");
    server.add_sink("reelvane_headset", "Headset");
    server.add_source("reelvane_mic_a", "Mic A");

    EXPECT_THAT(list_audio_endpoints(AudioFlow::Render),
                ElementsAre(Endpoint("reelvane_speakers", "Test Speakers", "reelvane_speakers.monitor"),
                            Endpoint("reelvane_headset", "Headset", "reelvane_headset.monitor")));
    // The two monitors are sources too, but never microphones.
    EXPECT_THAT(list_audio_endpoints(AudioFlow::Capture),
                ElementsAre(Endpoint("reelvane_mic_b", "Micrófono USB"), Endpoint("reelvane_mic_a", "Mic A")));
}

TEST_F(AudioEndpoints, AServerWithoutDevicesGivesEmptyListsAndNoDefaults) {
    EXPECT_THAT(list_audio_endpoints(AudioFlow::Render), ::testing::IsEmpty());
    EXPECT_THAT(list_audio_endpoints(AudioFlow::Capture), ::testing::IsEmpty());
    EXPECT_FALSE(default_audio_endpoint(AudioFlow::Render));
    EXPECT_FALSE(default_audio_endpoint(AudioFlow::Capture));
}

TEST_F(AudioEndpoints, DefaultsAreTheServersChoiceAndAMonitorIsNoDefaultMicrophone) {
    server.add_sink("reelvane_speakers", "Test Speakers");
    // With only a sink, the server's default source is the sink's monitor.
    auto no_mic = default_audio_endpoint(AudioFlow::Capture);
    ASSERT_FALSE(no_mic);
    EXPECT_THAT(no_mic.error(), ::testing::HasSubstr("reelvane_speakers.monitor"));

    server.add_sink("reelvane_headset", "Headset");
    server.add_source("reelvane_mic_a", "Mic A");
    server.add_source("reelvane_mic_b", "Mic B");
    server.pactl({"set-default-sink", "reelvane_headset"});
    server.pactl({"set-default-source", "reelvane_mic_b"});
    auto output = default_audio_endpoint(AudioFlow::Render);
    ASSERT_TRUE(output) << output.error();
    EXPECT_THAT(*output, Endpoint("reelvane_headset", "Headset", "reelvane_headset.monitor"));
    auto mic = default_audio_endpoint(AudioFlow::Capture);
    ASSERT_TRUE(mic) << mic.error();
    EXPECT_THAT(*mic, Endpoint("reelvane_mic_b", "Mic B"));
}

// A scratch path for a socket of this test.
std::filesystem::path socket_path(const char* name) {
    return std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
}

TEST(AudioEndpointsWithoutServer, NoServerGivesEmptyListsAndAnErrorAtOnce) {
    auto missing = socket_path("reelvane_no_pulse_");
    ::setenv("PULSE_SERVER", ("unix:" + missing.string()).c_str(), 1);
    EXPECT_THAT(list_audio_endpoints(AudioFlow::Capture), ::testing::IsEmpty());
    auto output = default_audio_endpoint(AudioFlow::Render);
    ASSERT_FALSE(output);
    EXPECT_FALSE(output.error().empty());
    EXPECT_FALSE(std::filesystem::exists(missing)) << "no server may be started";
    ::unsetenv("PULSE_SERVER");
}

TEST(AudioEndpointsWithoutServer, AServerThatNeverAnswersIsGivenUpAfterTheTimeLimit) {
    auto path = socket_path("reelvane_mute_pulse_");
    std::filesystem::remove(path);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::setenv("PULSE_SERVER", ("unix:" + path.string()).c_str(), 1);

    auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(list_audio_endpoints(AudioFlow::Render, 200ms), ::testing::IsEmpty());
    auto output = default_audio_endpoint(AudioFlow::Render, 200ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(output);
    EXPECT_THAT(output.error(), ::testing::HasSubstr("did not answer"));
    EXPECT_LT(took, 5s);

    ::unsetenv("PULSE_SERVER");
    ::close(listener);
    std::filesystem::remove(path);
}

}  // namespace
