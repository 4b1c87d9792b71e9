/*
 * Unit tests for the capture pieces. Each test calls a function directly with fixed input and
 * compares the result with expected values, with no process or device involved except the video
 * pump, which runs against a real channel. The areas covered are SRT address checks and secret
 * redaction, ffmpeg argument lists and stderr handling, frame timing and scaling, the audio gate,
 * PCM conversion and queues, the watchdog's lag rule, and settings parsing with its defaults and
 * limits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "capture/audio.h"
#include "capture/encoder_process.h"
#include "capture/live_session.h"
#include "capture/srt_address.h"
#include "capture/video_pump.h"
#include "shell/capture_control.h"

namespace reelvane::capture {
namespace {

using nlohmann::json;

TEST(SrtAddress, AcceptsOnlyHostPortAndAQuery) {
    // The accepted forms: an IPv4 host with a port, a named host with a port and a query, and a
    // bracketed IPv6 host with a query.
    for (const char* good : {"srt://127.0.0.1:9000", "srt://live.example.com:443?passphrase=abcdefghij&latency=200",
                             "srt://[::1]:9000?mode=caller"})
        EXPECT_TRUE(check_srt_address(good)) << good;
    // The refused forms: no port, port 0, a port above 65535, another scheme, an empty host, a
    // space, a newline, a semicolon or a letter where they do not belong, leading option text, and
    // an empty string.
    for (const char* bad :
         {"srt://host", "srt://host:0", "srt://host:70000", "rtmp://host:1935", "srt://:9000", "srt://host:9000?x=1 -y",
          "srt://ho st:9000", "srt://host:9000\n", "srt://h;rm:9000", "-f srt://host:9000", "srt://host:90a0", ""})
        EXPECT_FALSE(check_srt_address(bad)) << bad;
}

TEST(SrtAddress, LogsStopAtTheQueryAndSecretsAreCutEverywhere) {
    // srt_for_log drops everything from the '?' onwards.
    EXPECT_EQ(srt_for_log("srt://h:1?passphrase=secret"), "srt://h:1");
    // Each secret is cut to the end of its parameter, whatever characters it holds.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"open srt://h:1?PassPhrase=s3cr3t&latency=20 failed", "open srt://h:1?PassPhrase=***&latency=20 failed"},
        {"srt://h:1?passphrase=Abc'DefGhiJkl123", "srt://h:1?passphrase=***"},
        {"[srt @ 0x1] Connection to srt://h:1?passphrase=Abc'Def\"Ghi#%27 failed: Input/output error",
         "[srt @ 0x1] Connection to srt://h:1?passphrase=*** failed: Input/output error"},
        {"'srt://h:1?latency=1&passphrase=x'y&streamid=#!::r=live,m=publish'\nnext",
         "'srt://h:1?latency=1&passphrase=***&streamid=***\nnext"},
        {"STREAMID=a\tb", "STREAMID=***\tb"},
        {"passphrase=", "passphrase=***"},
        {"nothing here", "nothing here"},
    };
    // Parameter names match in any letter case. A value is cut at '&' or at whitespace (space,
    // tab, newline) and is replaced by "***", even when it is empty.
    for (const auto& [text, shown] : cases) EXPECT_EQ(redact_stream_secrets(text), shown) << text;
}

TEST(EncoderProcess, ArgumentsPerEncoder) {
    const platform::VideoEncoder x264{"obs_x264", "libx264", std::nullopt};
    const platform::VideoEncoder nvenc{"ffmpeg_nvenc", "h264_nvenc", std::nullopt};
    const platform::VideoEncoder amf{"ffmpeg_vaapi", "h264_vaapi", std::nullopt};
    const platform::VideoEncoder amf_node{"ffmpeg_vaapi", "h264_vaapi", "/dev/dri/renderD128"};
    // The video input "/p/vid" comes last in the fixed head, and the output address is the final
    // argument, passed through unchanged even with a space in it.
    auto args = ffmpeg_arguments(x264, "x264", 30, 2560, 1440, "/p/vid", "/p/aud", "srt://h:1?passphrase=x y");
    const std::vector<std::string> head = {
        "-hide_banner",     "-loglevel",  "warning", "-progress", "pipe:1",   "-probesize", "32",
        "-analyzeduration", "0",          "-f",      "rawvideo",  "-pix_fmt", "bgra",       "-video_size",
        "2560x1440",        "-framerate", "30",      "-i",        "/p/vid"};
    ASSERT_GE(args.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + head.size()), head);
    EXPECT_EQ(args.back(), "srt://h:1?passphrase=x y");
    auto g = std::ranges::find(args, "-g");
    ASSERT_NE(g, args.end());
    // At 30 fps the value after "-g" is 60.
    EXPECT_EQ(*(g + 1), "60");
    // Sizes of the encoder blocks: between the filter and "-g".
    const auto block = [](const std::vector<std::string>& a) {
        // The encoder block is taken to start at the first argument after the one beginning with
        // "scale=" and to end just before "-g".
        auto from = std::ranges::find_if(a, [](const std::string& arg) { return arg.starts_with("scale="); }) + 1;
        auto to = std::ranges::find(a, "-g");
        return std::vector<std::string>(from, to);
    };
    EXPECT_EQ(block(ffmpeg_arguments(nvenc, "nvenc", 30, 1, 1, "v", "a", "s")).size(), 14u);
    EXPECT_EQ(block(ffmpeg_arguments(amf, "amf", 30, 1, 1, "v", "a", "s")).size(), 10u);
    EXPECT_EQ(block(ffmpeg_arguments(x264, "x264", 30, 1, 1, "v", "a", "s")).size(), 14u);
    // With the x264 encoder record, passing "NVENC" as the second argument yields the same block
    // as passing "x264".
    EXPECT_EQ(block(ffmpeg_arguments(x264, "NVENC", 30, 1, 1, "v", "a", "s")),
              block(ffmpeg_arguments(x264, "x264", 30, 1, 1, "v", "a", "s")));
    EXPECT_EQ(block(ffmpeg_arguments(nvenc, "nvenc", 30, 1, 1, "v", "a", "s"))[1], "h264_nvenc");
    // AMD through VAAPI: the render node, the upload and VAAPI's rate control.
    auto vaapi = ffmpeg_arguments(amf_node, "amf", 30, 1, 1, "v", "a", "s");
    // With a render node, "-vaapi_device" and its path sit at positions 5 and 6, and the filter
    // ends in format=nv12 and hwupload.
    EXPECT_EQ(std::vector<std::string>(vaapi.begin() + 5, vaapi.begin() + 7),
              (std::vector<std::string>{"-vaapi_device", "/dev/dri/renderD128"}));
    EXPECT_NE(std::ranges::find(vaapi, "scale=1280:720:flags=bilinear,format=nv12,hwupload"), vaapi.end());
    EXPECT_EQ(block(vaapi), (std::vector<std::string>{"-c:v", "h264_vaapi", "-rc_mode", "CBR", "-b:v", "3000k",
                                                      "-profile:v", "high"}));
}

TEST(EncoderProcess, StderrLinesAndTail) {
    StderrRing ring;
    // Trailing carriage returns are stripped, lines left empty are dropped, and secrets are
    // redacted before the line is stored.
    push_stderr_line(ring, "Error opening output\r\r");
    push_stderr_line(ring, "\r");
    push_stderr_line(ring, "");
    push_stderr_line(ring, "bad srt://h:1?passphrase=hunter22hunter22");
    EXPECT_EQ(ring.lines(), (std::vector<std::string>{"Error opening output", "bad srt://h:1?passphrase=***"}));
    StderrRing sixty;
    for (int i = 1; i <= 60; ++i) push_stderr_line(sixty, "line " + std::to_string(i));
    EXPECT_EQ(sixty.lines().size(), 50u);
    EXPECT_EQ(sixty.lines().front(), "line 11");
    // tail(n) joins the last n lines with " | ".
    EXPECT_EQ(sixty.tail(5), "line 56 | line 57 | line 58 | line 59 | line 60");
    EXPECT_EQ(latin1_to_utf8("caf\xE9"), "café");
    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    // A negative status is shown as its unsigned 32-bit value in hexadecimal: 2^32 - 1073741819 =
    // 0xc0000005.
    EXPECT_EQ(exit_status_text(-1073741819), "exit code: 0xc0000005");
}

TEST(EncoderProcess, NoResourceFolderMeansNoFfmpeg) {
    EXPECT_FALSE(ffmpeg_path(std::nullopt));
    // Without a resource folder nothing is spawned. With a folder, the executable looked for is
    // <folder>/ffmpeg/ffmpeg, and the error names that path.
    auto spawned = spawn_ffmpeg(std::nullopt, "x264", 30, 2, 2, "v", "a", "srt://h:1");
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "ffmpeg no encontrado (carpeta de recursos desconocida)");
    spawned = spawn_ffmpeg(std::filesystem::path("/nonexistent"), "x264", 30, 2, 2, "v", "a", "srt://h:1");
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "ffmpeg no encontrado en /nonexistent/ffmpeg/ffmpeg");
}

TEST(VideoPump, PeriodAndNearestNeighbour) {
    // The period is 10^9 / fps rounded to the nearest unit: 33,333,333.3 gives 33,333,333 and
    // 16,666,666.7 gives 16,666,667.
    EXPECT_EQ(frame_period(30).count(), 33'333'333);
    EXPECT_EQ(frame_period(60).count(), 16'666'667);

    // Each source pixel holds its own coordinates, so the canvas shows where it came from.
    const std::uint32_t sw = 2560, sh = 1440, cw = 1920, ch = 1080;
    std::vector<std::uint8_t> source(std::size_t{sw} * sh * 4);
    for (std::uint32_t y = 0; y < sh; ++y)
        for (std::uint32_t x = 0; x < sw; ++x) {
            // x takes the low 12 bits and y the bits above them; both sizes are below 4096, so
            // neither overlaps the other.
            std::uint32_t packed = (y << 12) | x;
            std::memcpy(&source[(std::size_t{y} * sw + x) * 4], &packed, 4);
        }
    std::vector<std::uint8_t> canvas(std::size_t{cw} * ch * 4);
    CanvasScaler scaler;
    scaler.scale(source.data(), sw, sh, canvas.data(), cw, ch);
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
        std::uint32_t packed;
        std::memcpy(&packed, &canvas[(std::size_t{y} * cw + x) * 4], 4);
        return std::pair{packed & 0xFFF, packed >> 12};
    };
    // The source coordinate is floor(x * sw / cw): 1919 * 2560 / 1920 = 2558.7 gives 2558, 1079 *
    // 1440 / 1080 = 1438.7 gives 1438, and 3 * 4 / 3 = 4.
    EXPECT_EQ(at(cw - 1, ch - 1), (std::pair{2558u, 1438u}));
    EXPECT_EQ(at(3, 3), (std::pair{4u, 4u}));
    // Enlargement repeats pixels.
    std::vector<std::uint8_t> small(2 * 2 * 4);
    for (int i = 0; i < 4; ++i) small[i * 4] = static_cast<std::uint8_t>(i + 1);
    std::vector<std::uint8_t> big(4 * 4 * 4);
    scaler.scale(small.data(), 2, 2, big.data(), 4, 4);
    // Going from 2 to 4 pixels wide, canvas x = 0 and 1 map to source pixel 0 and x = 2 maps to
    // source pixel 1; only the first byte of each pixel is checked.
    EXPECT_EQ(big[0], 1);
    EXPECT_EQ(big[4], 1);
    EXPECT_EQ(big[8], 2);
    EXPECT_EQ(big[(3 * 4 + 3) * 4], 4);
}

// The pump against its real channel: a frame of another size is stretched into a buffer
// that no sent chunk still holds; one of the canvas size is sent as it is, not copied.
TEST(VideoPump, SentCanvasesStayAsSentAndACanvasSizedFrameIsPassedOn) {
    auto latest = std::make_shared<LatestFrame>();
    auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto video = std::make_shared<ByteChannel>(4);
    auto stop_flag = std::make_shared<StopFlag>();
    const auto pixels = [](std::initializer_list<std::uint8_t> firsts) {
        Bytes out;
        for (auto first : firsts) out.insert(out.end(), {first, 0, 0, 255});
        return out;
    };
    const auto put = [&](Bytes bytes, std::uint32_t w, std::uint32_t h) {
        latest->with_lock([&](std::optional<Frame>& slot) { slot = Frame{make_chunk(std::move(bytes)), w, h}; });
        frames->fetch_add(1);
    };
    const auto next_showing = [&](const Bytes& wanted) -> std::optional<Chunk> {
        // The pump keeps resending the latest frame, so up to 300 chunks are read until one has
        // the wanted bytes; a closed channel ends the search early.
        for (int i = 0; i < 300; ++i) {
            auto chunk = video->recv();
            if (!chunk) return std::nullopt;
            if (Bytes(chunk->begin(), chunk->end()) == wanted) return chunk;
        }
        return std::nullopt;
    };
    spawn_video_pump(latest, frames, 60, 4, 2, video, stop_flag);

    put(pixels({1, 2}), 2, 1);
    // A 2x1 frame in a 4x2 canvas doubles each pixel across and repeats the row.
    auto first = next_showing(pixels({1, 1, 2, 2, 1, 1, 2, 2}));
    ASSERT_TRUE(first);
    put(pixels({3, 4}), 2, 1);
    ASSERT_TRUE(next_showing(pixels({3, 3, 4, 4, 3, 3, 4, 4})));
    // The first chunk still holds its own bytes after the pump has scaled the next frame, so the
    // pump never writes into a buffer it has already sent.
    EXPECT_EQ(Bytes(first->begin(), first->end()), pixels({1, 1, 2, 2, 1, 1, 2, 2}));

    auto exact = make_chunk(pixels({5, 6, 7, 8, 9, 10, 11, 12}));
    latest->with_lock([&](std::optional<Frame>& slot) { slot = Frame{exact, 4, 2}; });
    auto passed = next_showing(pixels({5, 6, 7, 8, 9, 10, 11, 12}));
    ASSERT_TRUE(passed);
    // Equal data pointers show that the canvas-sized chunk was sent itself, not a copy.
    EXPECT_EQ(passed->data(), exact.data());

    stop_flag->set();
    // After the stop, up to ten chunks already in flight are drained; the next receive must then
    // report the channel closed.
    for (int i = 0; i < 10 && video->recv(); ++i) {
    }
    EXPECT_FALSE(video->recv());
}

TEST(Audio, GateMixerAndQueue) {
    VoiceGate gate;
    // From 0 the first two values are each 60% of the way toward 1 (0.6, then 0.84). At level 0.35
    // the value moves 8% of the way toward 0.12.
    EXPECT_FLOAT_EQ(gate.update(0.9f), 0.6f);
    EXPECT_FLOAT_EQ(gate.update(0.9f), 0.84f);
    EXPECT_FLOAT_EQ(gate.update(0.35f), 0.84f + (0.12f - 0.84f) * 0.08f);

    const std::vector<float> samples = {2.0f, -2.0f, 0.5f, -1.0f, 0.0f};
    auto chunk = pcm_chunk(samples);
    ASSERT_EQ(chunk.size(), 10u);
    const auto value = [&](int i) { return static_cast<std::int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8)); };
    // Samples are clipped to [-1, 1], scaled by 32767 and truncated, so 0.5 gives 16383 and -2.0
    // gives -32767. They are written as little-endian 16-bit values.
    EXPECT_EQ(value(0), 32767);
    EXPECT_EQ(value(1), -32767);
    EXPECT_EQ(value(2), 16383);
    EXPECT_EQ(value(3), -32767);
    EXPECT_EQ(value(4), 0);

    SampleQueue queue;
    std::vector<float> five_seconds(480'000, 0.25f);
    five_seconds.back() = 0.75f;
    queue.append(five_seconds);
    // Appending more than the queue holds leaves it at exactly kLimit samples.
    EXPECT_EQ(queue.size(), SampleQueue::kLimit);
    std::vector<float> buffer(960, 1.0f);
    SampleQueue short_queue;
    short_queue.append(std::vector<float>{0.5f, 0.5f});
    short_queue.mix_into(buffer);
    // mix_into adds the queued samples to the buffer's first elements, leaves the rest alone and
    // empties the queue.
    EXPECT_FLOAT_EQ(buffer[0], 1.5f);
    EXPECT_FLOAT_EQ(buffer[2], 1.0f);
    EXPECT_EQ(short_queue.size(), 0u);
}

TEST(Audio, VoicePathFramesAndOddSamples) {
    VoicePath path;
    // 958 floats are not enough for a frame, so nothing comes out yet.
    EXPECT_TRUE(path.process(std::vector<float>(958, 0.1f)).empty());
    // 958 + 3 floats give 481 mono samples: one frame out, one sample waits.
    EXPECT_EQ(path.process(std::vector<float>(3, 0.1f)).size(), 960u);
}

TEST(Audio, Settings) {
    auto none = audio_settings(json::object());
    // Missing settings give no microphone index and denoise on.
    EXPECT_FALSE(none.microphone_index);
    EXPECT_TRUE(none.mic_denoise);
    auto some =
        audio_settings(json{{"recording", {{"microphone_index", 2}, {"output_index", -1}, {"mic_denoise", false}}}});
    EXPECT_EQ(some.microphone_index, 2u);
    // An output index of -1 counts as none.
    EXPECT_FALSE(some.output_index);
    EXPECT_FALSE(some.mic_denoise);
    // A text for mic_denoise leaves the default true.
    EXPECT_TRUE(audio_settings(json{{"recording", {{"mic_denoise", "no"}, {"output_index", 1.5}}}}).mic_denoise);
}

TEST(Watchdog, LagRuleOverASlidingWindow) {
    WatchdogLag at_rate(60, std::chrono::seconds(60), 0);
    // Lag is the frames expected (fps times elapsed time) minus the frames counted minus the
    // margin: 60 * 10 - 600 - 0 = 0, and 600 - 400 = 200.
    EXPECT_DOUBLE_EQ(at_rate.observe(std::chrono::seconds(10), 600), 0.0);
    WatchdogLag behind(60, std::chrono::seconds(60), 0);
    double lag = behind.observe(std::chrono::seconds(10), 400);
    EXPECT_DOUBLE_EQ(lag, 200.0);
    EXPECT_TRUE(behind.too_far_behind(lag));
    EXPECT_FALSE(behind.too_far_behind(90.0));

    // Counted from the watchdog's start with the health check's 3 s of frames as margin
    // (90 at 30 fps): a stream 54 frames behind after a one-second pause stays live (the
    // limit is 45); one that stalls for good is ended.
    WatchdogLag stall(30, std::chrono::seconds(60), 90);
    lag = stall.observe(std::chrono::seconds(5), 96);
    EXPECT_DOUBLE_EQ(lag, 150.0 - 96.0 - 90.0);
    EXPECT_FALSE(stall.too_far_behind(lag));
    lag = stall.observe(std::chrono::seconds(10), 100);
    EXPECT_DOUBLE_EQ(lag, 300.0 - 100.0 - 90.0);
    EXPECT_TRUE(stall.too_far_behind(lag));

    // 200 frames lost early on (more than the health check's margin of 180) and a
    // 72-frame hiccup two minutes later: counted from the start the two add up to 92 > 90
    // frames; over the last 60 s only the hiccup counts.
    WatchdogLag window(60, std::chrono::seconds(60), 180);
    std::uint64_t frames = 0;
    double worst = -1e9;
    for (int second = 1; second <= 160; ++second) {
        int added = 60;
        // Seconds 5 to 7 add nothing and second 8 adds 40, so 200 frames are missing; second 151
        // adds nothing and second 152 adds 48, a shortfall of 72.
        if (second >= 5 && second <= 7) added = 0;
        if (second == 8) added = 40;
        if (second == 151) added = 0;
        if (second == 152) added = 48;
        frames += static_cast<std::uint64_t>(added);
        worst = std::max(worst, window.observe(std::chrono::seconds(second), frames));
    }
    EXPECT_FALSE(window.too_far_behind(worst)) << worst;
    // The hiccup still shows up as a lag above 60, yet it stays below the limit.
    EXPECT_GT(worst, 60.0);
}

TEST(CaptureSettings, DefaultsAndLimits) {
    EXPECT_EQ(capture_settings(json::object()).fps, 30u);
    const std::vector<std::pair<json, std::uint32_t>> fps_cases = {{5, 10},  {75, 60}, {30.5, 30}, {"45", 30},
                                                                   {-3, 30}, {0, 10},  {60, 60}};
    for (const auto& [value, fps] : fps_cases)
        EXPECT_EQ(capture_settings(json{{"recording", {{"capture_fps", value}}}}).fps, fps) << value;
    // A "recording" member that is not an object leaves every default in place.
    auto not_object = capture_settings(json{{"recording", 3}});
    EXPECT_TRUE(not_object.capture_cursor);
    EXPECT_EQ(not_object.video_encoder, "auto");
}

}  // namespace
}  // namespace reelvane::capture
