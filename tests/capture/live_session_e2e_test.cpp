// Live sessions end to end: a private X display (640x360), a private PulseAudio server
// with a tone playing into a null sink and a tone as microphone, the real ffmpeg from the
// two pipes to a loopback SRT listener (ffmpeg in listener mode), checked with ffprobe.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call_harness.h"
#include "capture/live_session.h"
#include "obs/obs_process.h"
#include "obs/obs_requests.h"
#include "obs_test_support.h"
#include "platform/obs_paths.h"
#include "platform/unique_fd.h"
#include "platform/zip_reader.h"
#include "private_display.h"
#include "program_copy.h"
#include "pulse_server.h"
#include "scoped_environment.h"
#include "shell/capture_control.h"
#include "stderr_file.h"

namespace reelvane::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using obs::testing::count_of;
using obs::testing::TempDir;
using platform::read_all;

constexpr const char* kPassphrase = "hunter2hunter2secret";

enum class Stream { Out, Err };

// What a program writes to one of its streams, run to its end.
std::string output_of(std::vector<std::string> argv, Stream stream = Stream::Out) {
    platform::ProcessOptions options{.argv = std::move(argv)};
    (stream == Stream::Out ? options.out : options.err) = platform::Stdio::Pipe;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return {};
    std::string out = read_all(stream == Stream::Out ? (*child)->stdout_fd() : (*child)->stderr_fd());
    (*child)->wait();
    return out;
}

// ffmpeg as the far end of the stream: an SRT listener that copies what it receives, started
// again after each connection (a failed first encoder connects before it fails).
class SrtListener {
public:
    explicit SrtListener(const fs::path& output) : port_(obs::testing::free_port()) {
        const std::string listen = fmt::format(
            "while :; do /usr/bin/ffmpeg -hide_banner -loglevel error -y -i "
            "'srt://127.0.0.1:{}?mode=listener&passphrase={}' -c copy -f mpegts '{}'; done",
            port_, kPassphrase, output.string());
        auto child = platform::ChildProcess::spawn({.argv = {"/bin/sh", "-c", listen}});
        EXPECT_TRUE(child) << child.error();
        if (child) child_ = std::move(*child);
        // Listening once ffmpeg has bound its UDP port, however long its start takes.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (child_ && !udp_port_bound(port_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(udp_port_bound(port_)) << "the SRT listener did not start";
    }
    std::string address() const {
        return fmt::format("srt://127.0.0.1:{}?passphrase={}&latency=120000", port_, kPassphrase);
    }
    // Lets the listener write the end of the stream, then ends it.
    void finish() {
        std::this_thread::sleep_for(1500ms);
        kill();
    }
    void kill() {
        if (child_) child_->kill();
    }

private:
    // Whether a UDP socket of this machine is bound to `port` (/proc/net/udp lists each
    // as "sl: local_address:PORT remote_address ...", the port in hexadecimal).
    static bool udp_port_bound(std::uint16_t port) {
        std::ifstream table("/proc/net/udp");
        const std::string suffix = fmt::format(":{:04X}", port);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            if (fields >> slot >> local && local.ends_with(suffix)) return true;
        }
        return false;
    }
    std::uint16_t port_;
    std::unique_ptr<platform::ChildProcess> child_;
};

class LiveSession : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = PrivateDisplay::start("640x360x24");
        ASSERT_TRUE(display_);
        pulse_.add_sink("speakers", "Test Speakers");
        pulse_.pactl({"load-module", "module-sine", "sink=speakers", "frequency=440"});
        pulse_.pactl({"load-module", "module-sine-source", "source_name=mic", "frequency=880"});
        pulse_.pactl({"set-default-sink", "speakers"});
        pulse_.pactl({"set-default-source", "mic"});
        fs::create_directories(resources() / "ffmpeg");
        install_ffmpeg("/usr/bin/ffmpeg");
    }

    fs::path resources() const { return dir_.path() / "app"; }
    void install_ffmpeg(const fs::path& program) {
        fs::remove(resources() / "ffmpeg/ffmpeg");
        fs::create_symlink(program, resources() / "ffmpeg/ffmpeg");
        obs::testing::write_text(resources() / "ffmpeg/version.txt", "7.1.5");
    }
    void write_config(const json& recording) {
        obs::testing::write_text(resources() / "config.json", json{{"recording", recording}}.dump());
    }
    // The folders of the pipes that ffmpeg was started with, from the log.
    static std::vector<fs::path> pipe_folders(const std::string& log) {
        std::vector<fs::path> out;
        std::regex spawn(R"(ffmpeg spawn: .* -i (\S+reelvane_vid_\S+) )");
        for (std::sregex_iterator it(log.begin(), log.end(), spawn), end; it != end; ++it)
            out.push_back(fs::path((*it)[1].str()).parent_path());
        return out;
    }
    // ffmpeg processes this test started itself that still run (the listener's belong to
    // its shell).
    static int running_ffmpegs() {
        int count = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, comm, state;
            long parent = 0;
            if (!(stat >> pid >> comm >> state >> parent)) continue;
            if (parent == ::getpid() && comm == "(ffmpeg)" && state != "Z") ++count;
        }
        return count;
    }

    obs::testing::ObsProcessLock obs_lock_;
    TempDir dir_;
    std::unique_ptr<PrivateDisplay> display_;
    testing_support::PulseServer pulse_;
};

// The value of a successful reply (null otherwise).
json parsed(const std::optional<std::string>& reply) {
    if (!reply) return json();
    auto document = json::parse(*reply);
    return document.value("value", json());
}

// A duration as the session's log lines write it ("3.21s", "512.5ms"), in seconds.
double logged_seconds(const std::string& text) {
    const double value = std::stod(text);
    return text.ends_with("ms") ? value / 1000 : value;
}

// How long the session streamed, from its log: the health check plus the live part.
double streamed_seconds(const std::string& log) {
    std::smatch check, live;
    const std::regex health(R"(health check OK: enc=x264, \d+ frames en ([0-9.]+m?s))");
    const std::regex stopped(R"(stop: duración ([0-9.]+m?s))");
    if (!std::regex_search(log, check, health) || !std::regex_search(log, live, stopped)) return 0;
    return logged_seconds(check[1].str()) + logged_seconds(live[1].str());
}

// How many frames the session wrote into ffmpeg's pipe, from its stop line.
double written_frames(const std::string& log) {
    std::smatch stopped;
    if (!std::regex_search(log, stopped, std::regex(R"(stop: duración [0-9.]+m?s, frames (\d+))"))) return 0;
    return std::stod(stopped[1].str());
}

// The loudest level (dB) of the recorded sound within a narrow band around `hertz`.
double band_level(const fs::path& recorded, int hertz) {
    auto report = output_of({"ffmpeg", "-hide_banner", "-i", recorded.string(), "-map", "0:a", "-af",
                             fmt::format("bandpass=f={}:width_type=q:w=20,volumedetect", hertz), "-f", "null", "-"},
                            Stream::Err);
    std::smatch max;
    if (!std::regex_search(report, max, std::regex(R"(max_volume: (-?[0-9.]+|-inf) dB)"))) return -1000;
    return max[1].str() == "-inf" ? -1000 : std::stod(max[1].str());
}

TEST_F(LiveSession, PageStreamsTheMonitorAndSoundToSrt) {
    write_config({{"capture_engine", "native"}, {"video_encoder", "nvenc"}, {"capture_fps", 30}});
    const fs::path recorded = dir_.path() / "out.ts";
    SrtListener listener(recorded);
    testing::StderrFile log;
    {
        testing::CallHarness page({}, resources());
        auto ready = parsed(page.call("1", "launchOBS"));
        EXPECT_EQ(ready, (json{{"message", "Native capture ready"}, {"method", "native-srt"}, {"success", true}}));

        // nvenc cannot start on this machine: the x264 retry carries the session.
        auto started = parsed(page.call("2", "startRecording", {{"srtUrl", listener.address()}, {"recordingId", 7}}));
        EXPECT_EQ(
            started,
            (json{{"filename", "cloudflare-stream"}, {"method", "native-srt"}, {"recordingId", 7}, {"success", true}}));
        EXPECT_NE(log.text().find("encoder nvenc falló al arrancar"), std::string::npos);
        EXPECT_NE(log.text().find("start: usando captura pre-armada"), std::string::npos);
        auto engine = page.shell().wait_for_event("recording:engine", 1s);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->payload_text, R"({"engine":"native","event":"started","reason":null})");

        std::this_thread::sleep_for(4s);
        auto status = parsed(page.call("3", "getOBSStatus"));
        EXPECT_EQ(status, (json{{"connected", true},
                                {"error", nullptr},
                                {"isRunning", true},
                                {"method", "native-srt"},
                                {"recording", true}}))
            << log.text();
        EXPECT_EQ(parsed(page.call("4", "stopRecording")), (json{{"method", "native-srt"}, {"success", true}}));
        EXPECT_EQ(parsed(page.call("5", "closeOBS")), (json{{"success", true}}));
        EXPECT_EQ(running_ffmpegs(), 0);
        for (const auto& folder : pipe_folders(log.text())) EXPECT_FALSE(fs::exists(folder)) << folder;
        for (const auto& event : page.shell().emitted())
            EXPECT_EQ(event.payload_text.find(kPassphrase), std::string::npos) << event.payload_text;
    }
    listener.finish();
    EXPECT_EQ(log.text().find(kPassphrase), std::string::npos);
    ASSERT_EQ(pipe_folders(log.text()).size(), 2u);

    auto probe = json::parse(output_of({"ffprobe", "-v", "error", "-show_streams", "-of", "json", recorded.string()}));
    const auto& streams = probe["streams"];
    ASSERT_EQ(streams.size(), 2u) << probe.dump();
    auto video = streams[0]["codec_type"] == "video" ? streams[0] : streams[1];
    auto audio = streams[0]["codec_type"] == "audio" ? streams[0] : streams[1];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "Constrained Baseline");
    EXPECT_EQ(video["width"], 1280);
    EXPECT_EQ(video["height"], 720);
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], 2);

    // Every frame the session wrote arrived, stamped at 30 fps, within a second and a
    // tenth; and it wrote no more than 30 a second. It may write fewer: a pump that an
    // encoder starved of processor time holds back more than a second skips ahead, so on
    // a loaded machine the frames cover less than the session's time.
    const double streamed = streamed_seconds(log.text());
    ASSERT_GT(streamed, 5.0) << log.text();
    const double written = written_frames(log.text());
    ASSERT_GT(written, 0) << log.text();
    auto counted =
        json::parse(output_of({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=nb_read_frames:format=duration", "-of", "json", recorded.string()}));
    const double frames = std::stod(counted["streams"][0]["nb_read_frames"].get<std::string>());
    const double duration = std::stod(counted["format"]["duration"].get<std::string>());
    const double tolerance = 1.0 + written / 30 / 10;
    EXPECT_NEAR(frames / 30, written / 30, tolerance) << counted.dump() << log.text();
    EXPECT_NEAR(duration, frames / 30, tolerance) << counted.dump();
    EXPECT_LE(written / 30, streamed + 1.0) << log.text();
    // Both sources are in the sound: the speakers' 440 Hz and the microphone's 880 Hz,
    // each well above a band where neither plays (one source alone leaves the other's
    // band some 30 dB down).
    const double quiet = band_level(recorded, 3000);
    EXPECT_GT(band_level(recorded, 440), std::max(-30.0, quiet + 15));
    EXPECT_GT(band_level(recorded, 880), std::max(-30.0, quiet + 15));
}

TEST_F(LiveSession, TwoStartsAtOnceLeaveOneSessionAndNothingBehind) {
    write_config({{"capture_engine", "native"}, {"video_encoder", "x264"}, {"capture_fps", 30}});
    SrtListener first(dir_.path() / "first.ts");
    SrtListener second(dir_.path() / "second.ts");
    testing::StderrFile log;
    {
        testing::CallHarness page({}, resources());
        page.send("a", "startRecording", {{"srtUrl", first.address()}, {"recordingId", 1}});
        page.send("b", "startRecording", {{"srtUrl", second.address()}, {"recordingId", 2}});
        // The later call waits for the earlier one, then replaces its session.
        for (const auto& [id, recording] : {std::pair{"a", 1}, std::pair{"b", 2}})
            EXPECT_EQ(parsed(page.reply(id, 40s)), (json{{"filename", "cloudflare-stream"},
                                                         {"method", "native-srt"},
                                                         {"recordingId", recording},
                                                         {"success", true}}))
                << log.text();
        EXPECT_EQ(count_of(log.text(), "sesión nativa iniciada"), 2u);
        EXPECT_EQ(count_of(log.text(), "stop: duración"), 1u);
        EXPECT_EQ(running_ffmpegs(), 1);
        EXPECT_EQ(parsed(page.call("c", "getOBSStatus"))["recording"], true);

        EXPECT_EQ(parsed(page.call("d", "stopRecording")), (json{{"method", "native-srt"}, {"success", true}}));
        EXPECT_EQ(running_ffmpegs(), 0);
        EXPECT_EQ(parsed(page.call("e", "getOBSStatus"))["method"], "obs-srt");
    }
    const auto folders = pipe_folders(log.text());
    EXPECT_EQ(folders.size(), 2u);
    for (const auto& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_EQ(log.text().find(kPassphrase), std::string::npos);
}

class LiveSessionFailures : public LiveSession {
protected:
    LiveTimings short_timings() {
        LiveTimings timings;
        timings.watchdog_period = 200ms;
        timings.graceful_wait = 1s;
        timings.pipe_connect = 5s;
        return timings;
    }
    std::expected<void, std::string> start_session(const std::string& address, const LiveTimings& timings) {
        return start(CaptureEnvironment{shell_, settings_}, state_, address, "x264", 30, true, timings);
    }
    webview::MemoryShell shell_{webview::PermissionSet{}};
    SettingsStore settings_{resources()};
    obs::ObsState state_{testing_support::own_image_names().obs};
};

TEST_F(LiveSessionFailures, FfmpegThatEndsAtOnceGivesItsStatusAndLastLines) {
    const fs::path script = dir_.path() / "ffmpeg-fails";
    obs::testing::write_text(script, std::string("#!/bin/sh\necho \"Error opening output ") +
                                         "srt://127.0.0.1:9?passphrase=" + kPassphrase + "\" >&2\nexit 1\n");
    fs::permissions(script, fs::perms::owner_all);
    install_ffmpeg(script);
    testing::StderrFile log;
    auto started = start_session(std::string("srt://127.0.0.1:9?passphrase=") + kPassphrase, short_timings());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "ffmpeg terminó al arrancar (exit code: 1). stderr: Error opening output "
              "srt://127.0.0.1:9?passphrase=***");
    EXPECT_FALSE(state_.native_session.with_lock([](auto& slot) { return slot != nullptr; }));
    EXPECT_EQ(log.text().find(kPassphrase), std::string::npos);
    EXPECT_TRUE(shell_.emitted().empty());
}

TEST_F(LiveSessionFailures, NoFirstFrameInTime) {
    auto timings = short_timings();
    timings.first_frame_limit = 0ms;
    auto started = start_session("srt://127.0.0.1:9", timings);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "WGC no entregó ningún frame en 5s");
    EXPECT_EQ(running_ffmpegs(), 0);
}

TEST_F(LiveSessionFailures, PeerGoneMidSessionEndsItWithDiedAndItsCause) {
    // The listener going away ends ffmpeg: the encoder's end is what is reported, not the
    // broken pipes that follow it. The display going away closes the capture.
    struct Case {
        const char* peer;
        std::string reason_start;
    };
    for (const auto& [peer, reason_start] :
         {Case{"listener", "ffmpeg murió durante la grabación (exit code: "},
          Case{"display",
               "la captura falló durante la grabación: la sesión de captura se cerró (¿monitor desconectado?)"}}) {
        SCOPED_TRACE(peer);
        SrtListener listener(dir_.path() / "out.ts");
        testing::StderrFile log;
        auto started = start_session(listener.address(), short_timings());
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(shell_.wait_for_event("recording:engine", 1s));
        if (std::string_view(peer) == "listener")
            listener.kill();
        else
            display_.reset();
        auto died = shell_.wait_for_event("recording:engine", 30s);
        ASSERT_TRUE(died);
        auto payload = json::parse(died->payload_text);
        EXPECT_EQ(payload["event"], "died");
        ASSERT_TRUE(payload["reason"].is_string());
        const std::string reason = payload["reason"];
        EXPECT_TRUE(reason.starts_with(reason_start)) << reason;
        auto error = state_.native_session.with_lock([](auto& slot) { return slot->error_slot->get(); });
        EXPECT_EQ(error, reason);
        EXPECT_TRUE(stop(state_, StopMode::Graceful, short_timings()));
        EXPECT_FALSE(stop(state_, StopMode::Graceful, short_timings()));
        EXPECT_EQ(running_ffmpegs(), 0);
        EXPECT_EQ(log.text().find(kPassphrase), std::string::npos);
        EXPECT_EQ(died->payload_text.find(kPassphrase), std::string::npos);
    }
}

// The microphone's stream may not be moved: with its device gone it ends, instead of
// recording the speakers' monitor in its place, and the session goes on without it.
TEST_F(LiveSessionFailures, MicrophoneGoneMidSessionEndsOnlyTheMicrophone) {
    SrtListener listener(dir_.path() / "out.ts");
    testing::StderrFile log;
    const auto timings = short_timings();
    auto started = start_session(listener.address(), timings);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(shell_.wait_for_event("recording:engine", 1s));
    for (const auto limit = std::chrono::steady_clock::now() + 10s;
         log.text().find("audio mic: capturando") == std::string::npos;) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << log.text();
        std::this_thread::sleep_for(20ms);
    }

    pulse_.pactl({"unload-module", "module-sine-source"});
    const std::regex gave_up(R"(audio mic: .* \(intento 3/3\))");
    for (const auto limit = std::chrono::steady_clock::now() + 30s; !std::regex_search(log.text(), gave_up);) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << log.text();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(std::regex_search(log.text(), std::regex(R"(audio mic: read: .* \(intento 1/3\))"))) << log.text();
    // No retry found a device to record: the output's monitor is never taken for the input.
    EXPECT_EQ(count_of(log.text(), "audio mic: capturando"), 1u) << log.text();
    // A few watchdog periods later the session still runs and the page heard of no end.
    EXPECT_FALSE(shell_.wait_for_event("recording:engine", 5 * timings.watchdog_period)) << log.text();
    EXPECT_EQ(running_ffmpegs(), 1);
    EXPECT_TRUE(stop(state_, StopMode::Graceful, timings));
    EXPECT_EQ(running_ffmpegs(), 0);
}

// Between a failure's report and the watchdog's next look the session already shows as
// not running, with the error.
TEST_F(LiveSessionFailures, ReportedErrorShowsTheSessionNotRunningBeforeTheWatchdogLooks) {
    SrtListener listener(dir_.path() / "out.ts");
    auto timings = short_timings();
    timings.watchdog_period = std::chrono::hours(1);
    auto started = start_session(listener.address(), timings);
    ASSERT_TRUE(started) << started.error();
    listener.kill();
    const auto error_of = [this] {
        return state_.native_session.with_lock([](auto& slot) { return slot->error_slot->get(); });
    };
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!error_of()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(capture_engine_status(state_), (json{{"connected", false},
                                                   {"error", *error_of()},
                                                   {"isRunning", false},
                                                   {"method", "native-srt"},
                                                   {"recording", false}}));
    EXPECT_TRUE(stop(state_, StopMode::Immediate, timings));
}

TEST_F(LiveSession, NoListenerFailsTheStartWithTheAddressThatDidNotAnswer) {
    write_config({{"capture_engine", "native"}, {"video_encoder", "x264"}});
    const auto port = obs::testing::free_port();
    // ffmpeg gives up its connection after half a second, well before the session's own
    // six seconds run out, however slowly it starts on a loaded machine.
    const std::string address =
        fmt::format("srt://127.0.0.1:{}?passphrase={}'quoted&connect_timeout=500", port, kPassphrase);
    testing::StderrFile log;
    testing::CallHarness page({}, resources());
    auto reply = page.call("1", "startRecording", {{"srtUrl", address}, {"recordingId", 3}});
    ASSERT_TRUE(reply) << log.text();
    auto document = json::parse(*reply);
    ASSERT_EQ(document["ok"], false) << *reply;
    // The native start fails with the address's error; then the OBS fallback, which
    // cannot start here (no OBS installed), adds its own.
    const std::string error = document["error"];
    EXPECT_TRUE(error.starts_with(
        fmt::format("native: la dirección SRT srt://127.0.0.1:{} no respondió (ffmpeg no pudo conectarse)", port)))
        << error;
    EXPECT_NE(error.find("; obs: OBS no encontrado"), std::string::npos) << error;
    EXPECT_FALSE(page.shell().wait_for_event("recording:engine", 0ms));
    EXPECT_EQ(parsed(page.call("2", "getOBSStatus"))["method"], "obs-srt");
    EXPECT_EQ(running_ffmpegs(), 0);
    EXPECT_EQ(error.find(kPassphrase), std::string::npos);
    EXPECT_EQ(error.find("quoted"), std::string::npos);
    EXPECT_EQ(log.text().find(kPassphrase), std::string::npos);
    EXPECT_EQ(log.text().find("quoted"), std::string::npos);
}

TEST_F(LiveSession, SoundSystemGoneMidSessionTellsThePage) {
    write_config({{"capture_engine", "native"}, {"video_encoder", "x264"}});
    SrtListener listener(dir_.path() / "out.ts");
    testing::StderrFile log;
    testing::CallHarness page({}, resources());
    auto started = parsed(page.call("1", "startRecording", {{"srtUrl", listener.address()}}));
    ASSERT_EQ(started["success"], true) << log.text();
    ASSERT_TRUE(page.shell().wait_for_event("recording:engine", 1s));

    pulse_.end();
    // The loopback gives up after its third attempt (two pauses of 500 ms); the page
    // hears of it within the watchdog's period (1 s) after that.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    const std::regex gave_up(R"(audio loopback: .* \(intento 3/3\))");
    while (!std::regex_search(log.text(), gave_up)) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << log.text();
        std::this_thread::sleep_for(20ms);
    }
    auto died = page.shell().wait_for_event("recording:engine", 1s);
    ASSERT_TRUE(died) << log.text();
    auto payload = json::parse(died->payload_text);
    EXPECT_EQ(payload["event"], "died");
    const std::string reason = payload["reason"];
    EXPECT_TRUE(reason.starts_with("la captura falló durante la grabación: captura de audio loopback falló: "))
        << reason;
    auto status = parsed(page.call("2", "getOBSStatus"));
    EXPECT_EQ(status, (json{{"connected", false},
                            {"error", reason},
                            {"isRunning", false},
                            {"method", "native-srt"},
                            {"recording", false}}));
    EXPECT_EQ(parsed(page.call("3", "stopRecording")), (json{{"method", "native-srt"}, {"success", true}}));
    EXPECT_EQ(running_ffmpegs(), 0);
}

}  // namespace
}  // namespace reelvane::capture

namespace reelvane::capture {
namespace {

// The portable OBS's executable under the test's own image name, as the harness's App
// looks for it.
fs::path obs_executable(const fs::path& resources) {
    return resources / "OBS" / platform::obs_executable_relative(testing_support::own_image_names().obs);
}

// The fake OBS installed as the portable OBS, listening where its settings say.
void install_fake_obs(const fs::path& resources) {
    const fs::path executable = obs_executable(resources);
    testing_support::install_program_copy(FAKE_OBS_PATH, executable);
    obs::testing::write_text(resources / "OBS/config/obs-studio/global.ini",
                             fmt::format("[OBSWebSocket]\nServerEnabled=true\nServerPort={}\nAuthRequired=false\n",
                                         obs::testing::free_port()));
}

TEST_F(LiveSession, NativePrecheckFailureFallsBackToObsUntilTheNextReadyLaunch) {
    fs::remove_all(resources() / "ffmpeg");
    install_fake_obs(resources());
    write_config({{"capture_engine", "native"}});
    BuildSettings build;
    build.installers_base_url = "http://127.0.0.1:1";
    testing::CallHarness page(build, resources());

    auto launched = parsed(page.call("1", "launchOBS"));
    EXPECT_EQ(launched["fallback"], true);
    EXPECT_EQ(launched["method"], "obs-srt");
    EXPECT_EQ(launched["message"], "OBS launched and connected (native fallback)");
    EXPECT_TRUE(launched["fallbackReason"].is_string()) << launched.dump();

    // The fallback holds: the stream goes to OBS without another native attempt.
    auto started = parsed(page.call("2", "startRecording", {{"srtUrl", "srt://127.0.0.1:9000?passphrase=x"}}));
    EXPECT_EQ(
        started,
        (json{{"filename", "cloudflare-stream"}, {"method", "obs-srt"}, {"recordingId", nullptr}, {"success", true}}));
    EXPECT_EQ(parsed(page.call("3", "getOBSStatus")),
              (json{{"connected", true}, {"isRunning", true}, {"method", "obs-srt"}, {"recording", true}}));
    EXPECT_EQ(parsed(page.call("4", "stopRecording")), (json{{"method", "obs-srt"}, {"success", true}}));
    EXPECT_EQ(parsed(page.call("5", "getOBSStatus")),
              (json{{"connected", false}, {"isRunning", false}, {"method", "obs-srt"}, {"recording", false}}));

    // A bad address is refused before any engine is asked.
    auto refused = page.call("6", "startRecording", {{"srtUrl", "srt://127.0.0.1:9000 -f null"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(*refused)["error"], "dirección SRT no válida (se espera srt://host:puerto[?opciones])");
}

TEST_F(LiveSession, NativeStartFailingTwiceStreamsThroughObs) {
    const fs::path script = dir_.path() / "ffmpeg-fails";
    obs::testing::write_text(script, "#!/bin/sh\nexit 1\n");
    fs::permissions(script, fs::perms::owner_all);
    install_ffmpeg(script);
    install_fake_obs(resources());
    write_config({{"capture_engine", "native"}, {"video_encoder", "nvenc"}});
    const std::string address = std::string("srt://127.0.0.1:9000?passphrase=") + kPassphrase;
    testing::StderrFile log;
    {
        testing::CallHarness page({}, resources());
        auto started = parsed(page.call("1", "startRecording", {{"srtUrl", address}, {"recordingId", "r1"}}));
        const std::string failed = "ffmpeg terminó al arrancar (exit code: 1)";
        EXPECT_EQ(started, (json{{"fallback", true},
                                 {"fallbackReason", fmt::format("nvenc: {}; x264: {}", failed, failed)},
                                 {"filename", "cloudflare-stream"},
                                 {"method", "obs-srt"},
                                 {"recordingId", "r1"},
                                 {"success", true}}))
            << log.text();
        EXPECT_EQ(parsed(page.call("2", "getOBSStatus")),
                  (json{{"connected", true}, {"isRunning", true}, {"method", "obs-srt"}, {"recording", true}}));
        EXPECT_EQ(running_ffmpegs(), 0);
        EXPECT_EQ(count_of(log.text(), "ffmpeg spawn: "), 2u);

        EXPECT_EQ(parsed(page.call("4", "stopRecording")), (json{{"method", "obs-srt"}, {"success", true}}));
        EXPECT_EQ(parsed(page.call("5", "getOBSStatus"))["isRunning"], false);
        for (const auto& event : page.shell().emitted())
            EXPECT_EQ(event.payload_text.find(kPassphrase), std::string::npos) << event.payload_text;
    }
    EXPECT_EQ(log.text().find(kPassphrase), std::string::npos);
}

// The OBS engine's stream is watched too: a stop on request says nothing, OBS going away
// reaches the page as "died".
TEST_F(LiveSession, ObsStreamEndsQuietlyOnStopAndWithDiedWhenObsGoes) {
    install_fake_obs(resources());
    write_config({{"capture_engine", "obs"}});
    const std::string address = std::string("srt://127.0.0.1:9000?passphrase=") + kPassphrase;
    CaptureControlTimings timings;
    timings.obs_stream_watch.period = 20ms;
    testing::StderrFile log;
    testing::CallHarness page({}, resources());
    auto& state = page.app().obs_state();

    ASSERT_EQ(parsed(page.call("1", "launchOBS"))["success"], true) << log.text();
    ASSERT_TRUE(start_live_session(page.app(), state, address, 1, timings));
    std::this_thread::sleep_for(200ms);  // a few looks at a stream that sends
    EXPECT_EQ(stop_live_session(page.app(), state, timings), (json{{"method", "obs-srt"}, {"success", true}}));
    EXPECT_FALSE(page.shell().wait_for_event("recording:engine", 0ms));

    ASSERT_EQ(parsed(page.call("2", "launchOBS"))["success"], true) << log.text();
    ASSERT_TRUE(start_live_session(page.app(), state, address, 2, timings));
    EXPECT_EQ(capture_engine_status(state)["recording"], true);
    obs::kill_obs(state);
    auto died = page.shell().wait_for_event("recording:engine", 10s);
    ASSERT_TRUE(died) << log.text();
    auto payload = json::parse(died->payload_text);
    EXPECT_EQ(payload["event"], "died");
    EXPECT_TRUE(payload["reason"].get<std::string>().starts_with(
        "OBS dejó de responder durante la transmisión: GetStreamStatus: "))
        << payload;
    EXPECT_EQ(capture_engine_status(state),
              (json{{"connected", true}, {"isRunning", false}, {"method", "obs-srt"}, {"recording", false}}));
    EXPECT_EQ(parsed(page.call("3", "closeOBS")), (json{{"success", true}}));
    EXPECT_EQ(log.text().find(kPassphrase), std::string::npos);
}

// An OBS that stops answering StartStream, or answers it with a message that cannot be
// read, fails the page's live start with a clear error, and OBS still closes at once.
TEST_F(LiveSession, ObsThatStopsAnsweringFailsTheStreamStart) {
    install_fake_obs(resources());
    write_config({{"capture_engine", "obs"}});
    struct Case {
        std::string fake;
        std::chrono::milliseconds answer_limit;
        std::string error;
    };
    // An unreadable answer ends the start long before the answer limit would.
    const std::vector<Case> cases = {
        {"--freeze-at StartStream", 1s, "StartStream: no answer within 1000 ms (OBS stopped answering)"},
        {"--nested StartStream=65", 60s,
         "StartStream: OBS sent a message that cannot be read (nested deeper than 64 levels)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fake);
        testing_support::ScopedEnvironment env;
        env.set("FAKE_OBS_FLAGS", c.fake);
        BuildSettings build;
        build.obs_client_limits.answer = c.answer_limit;
        testing::CallHarness page(build, resources());
        ASSERT_EQ(parsed(page.call("1", "launchOBS"))["success"], true);
        auto started = page.call("2", "startRecording", {{"srtUrl", "srt://127.0.0.1:9000?passphrase=x"}});
        ASSERT_TRUE(started);
        EXPECT_EQ(json::parse(*started)["error"], c.error) << *started;
        EXPECT_EQ(parsed(page.call("3", "getOBSStatus"))["recording"], false);
        EXPECT_EQ(parsed(page.call("4", "closeOBS")), (json{{"success", true}}));
        EXPECT_EQ(parsed(page.call("5", "getOBSStatus"))["isRunning"], false);
    }
}

TEST_F(LiveSession, StopWithTheNativeEngineLeavesTheUsersObsAlone) {
    install_fake_obs(resources());
    write_config({{"capture_engine", "native"}});
    // The user's own OBS, running beside the program.
    auto users_obs = platform::ChildProcess::spawn({.argv = {obs_executable(resources()).string(), "--portable"},
                                                    .cwd = obs_executable(resources()).parent_path()});
    ASSERT_TRUE(users_obs);
    std::this_thread::sleep_for(300ms);
    testing::CallHarness page({}, resources());
    EXPECT_EQ(parsed(page.call("1", "stopRecording")), (json{{"method", "obs-srt"}, {"success", true}}));
    EXPECT_EQ(parsed(page.call("2", "closeOBS")), (json{{"success", true}}));
    EXPECT_TRUE((*users_obs)->running());
}

}  // namespace
}  // namespace reelvane::capture

namespace reelvane::capture {
namespace {

// Debian's OBS Studio 29 as the program's OBS, from the stand-in package unpacked as
// provisioning does, under the test's image name.
class ObsFallback : public LiveSession {
protected:
    void SetUp() override {
        if (!fs::exists(obs::testing::kSystemObs)) GTEST_SKIP() << "OBS Studio is not installed";
        if (!fs::exists(REELVANE_OBS_PACKAGE)) GTEST_SKIP() << "the stand-in OBS package was not built";
        if (!fs::exists(kSrtListener)) GTEST_SKIP() << "srt-tools is not installed";
        LiveSession::SetUp();
        // The user's own OBS folder, where the program clears a second set of marks.
        set_env("XDG_CONFIG_HOME", (dir_.path() / "user-config").string());
        auto archive = platform::ZipArchive::open(REELVANE_OBS_PACKAGE);
        ASSERT_TRUE(archive) << archive.error().message;
        auto extracted = (*archive)->extract_all(resources());
        ASSERT_TRUE(extracted) << extracted.error();
        obs::testing::write_obs_studio_launcher(resources() / "OBS", testing_support::own_image_names().obs);
        // OBS Studio 29 reads its websocket settings from global.ini: a port of the test's own.
        fs::remove_all(config() / "plugin_config");
        auto ini = obs::testing::read_text(config() / "global.ini");
        const std::string port_line = "ServerPort=4455";
        ASSERT_NE(ini.find(port_line), std::string::npos);
        ini.replace(ini.find(port_line), port_line.size(), "ServerPort=" + std::to_string(obs::testing::free_port()));
        obs::testing::write_text(config() / "global.ini", ini);
    }
    void TearDown() override { obs::kill_obs(obs::ObsState(testing_support::own_image_names().obs)); }
    void set_env(const char* name, const std::string& value) { env_.set(name, value); }
    fs::path config() const { return resources() / "OBS/config/obs-studio"; }
    // The files under the program's OBS folder that hold `text`, OBS's own logs left out.
    std::vector<fs::path> files_holding(const std::string& text) const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(resources() / "OBS")) {
            if (!entry.is_regular_file() || entry.path().parent_path() == config() / "logs") continue;
            if (obs::testing::read_text(entry.path()).find(text) != std::string::npos) out.push_back(entry.path());
        }
        return out;
    }
    static bool stream_active(obs::ObsState& state) {
        auto status = obs::obs_stream_status(state, 5s);
        return status && status->active;
    }
    // OBS ends a stream it was told to stop in its own time: an output still trying to
    // connect ends once that attempt does, which on a loaded machine takes a while.
    static bool stream_ends(obs::ObsState& state) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            if (!stream_active(state)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(200ms);
        }
    }

    static inline const fs::path kSrtListener = "/usr/bin/srt-live-transmit";
    testing_support::ScopedEnvironment env_;
};

// An SRT listener that takes the stream and throws it away.
std::unique_ptr<platform::ChildProcess> srt_listener(const fs::path& program, std::uint16_t port) {
    auto child = platform::ChildProcess::spawn(
        {.argv = {program.string(), "-q", fmt::format("srt://:{}?mode=listener&passphrase={}", port, kPassphrase),
                  "file://con"},
         .out = platform::Stdio::Null});
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
}

TEST_F(ObsFallback, StreamsOnlyWhenTheAddressTakesItAndTellsThePageWhenItEnds) {
    write_config({{"capture_engine", "native"}, {"video_encoder", "x264"}});
    const auto port = obs::testing::free_port();
    const std::string address = fmt::format("srt://127.0.0.1:{}?passphrase={}", port, kPassphrase);
    CaptureControlTimings timings;
    timings.obs_launch.readiness_limit = 60s;  // a cold start under a software renderer can be slow
    timings.obs_stream_start.send_limit = 5s;
    timings.obs_stream_watch.period = 200ms;
    testing::StderrFile log;
    testing::CallHarness page({}, resources());
    auto& state = page.app().obs_state();

    // Nothing listens: the native engine fails, and so does OBS, which is left not streaming.
    auto failed = start_live_session(page.app(), state, address, 1, timings);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(fmt::format(
                  "; obs: la dirección SRT srt://127.0.0.1:{} no respondió (OBS no empezó a enviar en 5000 ms)", port)),
              std::string::npos)
        << failed.error();
    EXPECT_TRUE(stream_ends(state));
    EXPECT_EQ(capture_engine_status(state),
              (json{{"connected", true}, {"isRunning", true}, {"method", "obs-srt"}, {"recording", false}}));

    // A listener: the fallback (which now holds) streams through OBS to it, once OBS
    // has connected, which on a loaded machine may take longer than the limit above.
    auto listener = srt_listener(kSrtListener, port);
    ASSERT_TRUE(listener);
    timings.obs_stream_start.send_limit = 60s;
    auto started = start_live_session(page.app(), state, address, 2, timings);
    ASSERT_TRUE(started) << started.error() << log.text();
    EXPECT_EQ(*started,
              (json{{"filename", "cloudflare-stream"}, {"method", "obs-srt"}, {"recordingId", 2}, {"success", true}}));
    EXPECT_EQ(capture_engine_status(state),
              (json{{"connected", true}, {"isRunning", true}, {"method", "obs-srt"}, {"recording", true}}));
    EXPECT_FALSE(page.shell().wait_for_event("recording:engine", 0ms));

    // The listener goes away: OBS loses it, and the page hears of it as the native
    // engine's "died".
    listener->kill();
    auto died = page.shell().wait_for_event("recording:engine", 60s);
    ASSERT_TRUE(died) << log.text();
    EXPECT_EQ(
        died->payload_text,
        fmt::format(R"({{"engine":"native","event":"died","reason":"OBS perdió la conexión con srt://127.0.0.1:{}"}})",
                    port));
    EXPECT_EQ(capture_engine_status(state),
              (json{{"connected", true}, {"isRunning", true}, {"method", "obs-srt"}, {"recording", false}}));
    EXPECT_TRUE(stream_ends(state));

    EXPECT_EQ(stop_live_session(page.app(), state, timings), (json{{"method", "obs-srt"}, {"success", true}}));
    EXPECT_FALSE(obs::is_obs_running(state));
    // OBS's own log holds the address it failed to reach; nothing else in its folder does.
    EXPECT_EQ(files_holding(kPassphrase), std::vector<fs::path>{});
    EXPECT_EQ(log.text().find(kPassphrase), std::string::npos);
    for (const auto& event : page.shell().emitted())
        EXPECT_EQ(event.payload_text.find(kPassphrase), std::string::npos) << event.payload_text;
}

}  // namespace
}  // namespace reelvane::capture
