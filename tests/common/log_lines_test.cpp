// What a line of the application log and of the debug log holds for hostile text, passed
// straight to the line writers and, as bytes of ffmpeg's error output, through the
// encoder's reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capture/encoder_process.h"
#include "common/log.h"
#include "game/debug_log.h"

using namespace reelvane;

namespace {

// The messages of the application log lines that the encoder's reader wrote to standard
// error for `bytes` of ffmpeg's error output, each line's time cut off.
std::vector<std::string> ffmpeg_log_messages(const std::string& bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe failed"};
    const bool written = ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fds[1]);
    testing::internal::CaptureStderr();
    capture::read_ffmpeg_stderr(std::make_shared<capture::StderrRing>(), fds[0]);
    const std::string out = testing::internal::GetCapturedStderr();
    if (!written) return {"write failed"};
    // "[YYYY-MM-DD HH:MM:SS.mmm] " is 26 characters.
    std::vector<std::string> messages;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        messages.push_back(line.size() >= 26 && line.front() == '[' ? line.substr(26) : "unframed: " + line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return messages;
}

TEST(LogLines, HostileTextIsWrittenEscapedOnEveryRoute) {
    struct Case {
        std::string text;
        // What both logs' lines hold when the text is the message.
        std::string written;
        // The messages logged when the text, ended by a line feed, is ffmpeg's error
        // output: its bytes are read one character each (0xC4 0x85, a UTF-8 "ą", gives
        // "Ä" and U+0085).
        std::vector<std::string> from_ffmpeg;
    };
    const std::vector<Case> cases = {
        {"Error opening output srt://127.0.0.1:9000: I/O error",
         "Error opening output srt://127.0.0.1:9000: I/O error",
         {"Error opening output srt://127.0.0.1:9000: I/O error"}},
        {"ñ á", "ñ á", {"Ã± Ã¡"}},
        {"\x1b[2J\x1b[31mrojo\x1b]0;title\x07",
         "\\u001b[2J\\u001b[31mrojo\\u001b]0;title\\u0007",
         {"\\u001b[2J\\u001b[31mrojo\\u001b]0;title\\u0007"}},
        {"frame=  10\r[2026-12-17 10:00:00.000] [capture] falso",
         "frame=  10\\r[2026-12-17 10:00:00.000] [capture] falso",
         {"frame=  10\\r[2026-12-17 10:00:00.000] [capture] falso"}},
        {"trailing\r\r", "trailing\\r\\r", {"trailing"}},
        {"uno\ndos", "uno\ndos", {"uno", "dos"}},
        {std::string("a\0b", 3), "a\\u0000b", {"a\\u0000b"}},
        {"abc\b\b\bxyz", "abc\\u0008\\u0008\\u0008xyz", {"abc\\u0008\\u0008\\u0008xyz"}},
        {"del\x7f", "del\\u007f", {"del\\u007f"}},
        {"\u0085 \u009b2J", "\\u0085 \\u009b2J", {"Â\\u0085 Â\\u009b2J"}},
        {"ą", "ą", {"Ä\\u0085"}},
        {"\xff\xfe \x9b[2J \xc0\x8a", "\\xff\\xfe \\x9b[2J \\xc0\\x8a", {"ÿþ \\u009b[2J À\\u008a"}},
        {"ok\u2028[2026-12-17 10:00:00.000] [capture] falso",
         "ok\\u2028[2026-12-17 10:00:00.000] [capture] falso",
         {"okâ\\u0080¨[2026-12-17 10:00:00.000] [capture] falso"}},
        {"a\u202a\u202b\u202c\u202d\u202eb",
         "a\\u202a\\u202b\\u202c\\u202d\\u202eb",
         {"aâ\\u0080ªâ\\u0080«â\\u0080¬â\\u0080\u00adâ\\u0080®b"}},
        {"\u2066\u2067\u2068\u2069 \u2029 \u202f\u2065\u2070",
         "\\u2066\\u2067\\u2068\\u2069 \\u2029 \u202f\u2065\u2070",
         {"â\\u0081¦â\\u0081§â\\u0081¨â\\u0081© â\\u0080© â\\u0080¯â\\u0081¥â\\u0081°"}},
        {"admin\u200e\u200f\u061c.dem\u200b\u200c\u200d\ufeff",
         "admin\\u200e\\u200f\\u061c.dem\\u200b\\u200c\\u200d\\ufeff",
         {"adminâ\\u0080\\u008eâ\\u0080\\u008fØ\\u009c.demâ\\u0080\\u008bâ\\u0080\\u008câ\\u0080\\u008dï»¿"}},
    };
    using namespace std::chrono;
    const auto time = sys_days(year(2026) / 12 / 17) + 10h + 3min + 55s + 42ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // "[YYYY-MM-DD HH:MM:SS.mmm] " is 26 characters.
        EXPECT_EQ(format_log_line("capture", c.text).substr(26), "[capture] " + c.written + "\n");
        EXPECT_EQ(game::format_debug_line(time, c.text), "2026-12-17 10:03:55.042Z | " + c.written + "\n");
        std::vector<std::string> expected;
        for (const auto& line : c.from_ffmpeg) expected.push_back("[capture] ffmpeg: " + line);
        EXPECT_EQ(ffmpeg_log_messages(c.text + "\n"), expected);
    }
}

}  // namespace
