#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace reelvane;

namespace {

class LogFolder : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("log_test_" + std::to_string(::getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root_);
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void fill(const fs::path& path, std::uintmax_t size) {
        std::ofstream out(path, std::ios::binary);
        out << std::string(size, 'x');
    }
    fs::path root_;
};

TEST(LogLine, HasLocalTimeWithMillisecondsTagAndMessage) {
    auto line = format_log_line("dispatch", "→ getServerInfo");
    std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[dispatch\] → getServerInfo\n)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LogLine, KeepsLineFeedsOfTheMessageAndEndsWithOne) {
    auto line = format_log_line("app", "a\nb");
    EXPECT_TRUE(line.ends_with("] [app] a\nb\n")) << line;
}

TEST_F(LogFolder, CreatesTheFolderAndAppends) {
    auto folder = root_ / "nested" / "logs";
    testing::internal::CaptureStderr();
    write_log_line(folder, "one\n");
    write_log_line(folder, "two\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "one\ntwo\n");
    EXPECT_EQ(read(folder / "reelvane-recording.log"), "one\ntwo\n");
}

TEST_F(LogFolder, RotatesOnlyAboveTheLimit) {
    const auto log = root_ / "reelvane-recording.log";
    const auto old = root_ / "reelvane-recording.old.log";
    fill(log, 5'242'880);
    testing::internal::CaptureStderr();
    write_log_line(root_, "at limit\n");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(fs::file_size(log), 5'242'880u + 9);

    // Now above the limit: the whole file moves over an existing old generation.
    fill(old, 3);
    write_log_line(root_, "fresh\n");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::file_size(old), 5'242'889u);
    EXPECT_EQ(read(log), "fresh\n");
}

TEST_F(LogFolder, UnwritableFolderStillReachesStandardError) {
    if (::geteuid() == 0) {
        // Root ignores permission bits; a regular file where the folder should be blocks it.
        std::ofstream(root_ / "logs") << "not a folder";
    } else {
        fs::create_directories(root_ / "logs");
        fs::permissions(root_ / "logs", fs::perms::owner_read | fs::perms::owner_exec);
    }
    testing::internal::CaptureStderr();
    write_log_line(root_ / "logs", "still here\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "still here\n");
}

TEST(LogEscape, ControlCharactersAreWrittenEscaped) {
    EXPECT_EQ(escape_for_log("isAdmin"), "isAdmin");
    EXPECT_EQ(escape_for_log("a\nb\r\tc"), "a\\nb\\r\\tc");
    EXPECT_EQ(escape_for_log(std::string("x\x01y\x7f", 4)), "x\\u0001y\\u007f");
    EXPECT_EQ(escape_for_log("método"), "método");
}

// Viewers that honour Unicode line breaks (most editors, Python's splitlines) start a line
// at U+0085, U+2028 and U+2029, and a terminal reads U+009B as CSI; a byte outside valid
// UTF-8 could make a viewer fall back to Latin-1, where 0x80 to 0x9f are those controls.
// Characters merely built of such bytes (continuation bytes 0x80 to 0x9f) stay as they are.
TEST(LogEscape, UnicodeLineBreaksC1ControlsAndInvalidBytesAreWrittenEscaped) {
    struct Case {
        std::string text, escaped;
    };
    for (const Case& c : std::vector<Case>{
             {"a\u2028b", "a\\u2028b"},
             {"\u2029", "\\u2029"},
             {"next\u0085line", "next\\u0085line"},
             {"\u0080\u009f", "\\u0080\\u009f"},
             {"\u009b2J", "\\u009b2J"},
             {"match\u2028 2001-01-01 00:00:00.000Z | wait_demo_loaded: demo cargada.dem",
              "match\\u2028 2001-01-01 00:00:00.000Z | wait_demo_loaded: demo cargada.dem"},
             {"\u00a0é€‘’Å\u2027\u202f😀", "\u00a0é€‘’Å\u2027\u202f😀"},
             {"\u061b\u200a\u2010\ufefc", "\u061b\u200a\u2010\ufefc"},
             {"lone\x85", "lone\\x85"},
             {"\x9b[2J", "\\x9b[2J"},
             {"\xff\xfe", "\\xff\\xfe"},
             {"overlong \xc0\x8a line feed", "overlong \\xc0\\x8a line feed"},
             {"overlong \xe0\x82\x85 NEL", "overlong \\xe0\\x82\\x85 NEL"},
             {"overlong \xe0\x80\xa8", "overlong \\xe0\\x80\\xa8"},
             {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
             {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
             {"cut \xe2\x80", "cut \\xe2\\x80"},
             {"cut \xe2\x80"
              "a",
              "cut \\xe2\\x80a"},
             {"cut \xe2\x80\xe2\x80\xa8", "cut \\xe2\\x80\\u2028"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escape_for_log(c.text), c.escaped);
        EXPECT_EQ(escape_for_log(c.text, LineFeeds::Keep), c.escaped);
    }
    EXPECT_EQ(escape_for_log("a\n\u2028b", LineFeeds::Keep), "a\n\\u2028b");
    EXPECT_TRUE(format_log_line("t", marked_lines_for_log("a\u2028b\nc")).ends_with("] [t] > a\\u2028b\n> c\n"));
}

// Outside text shown line by line: each of its lines marked, so that a line in a log's
// own format, or the frame's closing line, reads as outside text; the line writer
// escapes the controls within them.
TEST(LogEscape, OutsideLinesAreEachMarkedAndEscaped) {
    struct Case {
        std::string text, marked;
    };
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"one", "> one"},
             {"one\n", "> one"},
             {"a\n\nb\n\n", "> a\n> \n> b\n> "},
             {"2026-12-16 12:00:00.000Z | wait_cs2_ready: LISTO\n----- fin -----\n[reelvane] x",
              "> 2026-12-16 12:00:00.000Z | wait_cs2_ready: LISTO\n> ----- fin -----\n> [reelvane] x"},
             {"tab\there\rcr\x1b[2J", "> tab\\there\\rcr\\u001b[2J"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(format_log_line("t", marked_lines_for_log(c.text)).ends_with("] [t] " + c.marked + "\n"));
    }
}

// One literal in double quotes whatever the text holds: its own quotes and backslashes
// cannot end the literal early, nor can a line feed or (escaped by the line writer) another
// control character end the line.
TEST(LogEscape, QuotedLiteralsEscapeQuotesBackslashesAndControls) {
    struct Case {
        std::string text, literal;
    };
    for (const Case& c : std::vector<Case>{
             {"", R"("")"},
             {R"(C:\Program Files (x86)\Steam)", R"("C:\\Program Files (x86)\\Steam")"},
             {R"(1920x"1080")", R"("1920x\"1080\"")"},
             {"\\\"\n", R"("\\\"\n")"},
             {"a\tb\x01\u0085\xff", R"("a\tb\u0001\u0085\xff")"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(format_log_line("t", quoted_literal_for_log(c.text)).ends_with("] [t] " + c.literal + "\n"));
    }
}

}  // namespace
