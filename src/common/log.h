#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace reelvane {

// One log line: "[<local time with milliseconds>] [<tag>] <message>\n".
std::string format_log_line(std::string_view tag, std::string_view message);

// Writes `line` to standard error, then appends it to <folder>/reelvane-recording.log,
// first rotating a file larger than 5,242,880 bytes to reelvane-recording.old.log.
// Never fails: every error is swallowed. Takes no lock; one append per line.
void write_log_line(const std::filesystem::path& folder, std::string_view line);

// The process-wide application log: "logs" beside the executable. Callable from any
// thread at any time.
void app_log(std::string_view tag, std::string_view message);

enum class LineFeeds { Escape, Keep };

// Writes control characters of page-supplied text escaped ("\n", "\u0001"), so a
// caller cannot forge extra log lines: the C0 and C1 controls, DEL, and the Unicode line
// and paragraph separators ("\u0085", "\u2028"); each byte that is not part of valid
// UTF-8 is written as its value ("\xff"), so that the text stays valid UTF-8 and no
// decoder reads a control into it. LineFeeds::Keep leaves line feeds as they are, for
// the program's own messages that are several lines on purpose; outside text of several
// lines goes in through marked_lines_for_log instead.
std::string escape_for_log(std::string_view text, LineFeeds line_feeds = LineFeeds::Escape);

// Outside text of several lines (a program's error output, the game's console), for a
// message that shows it line by line: control characters escaped as above and every
// line behind kOutsideLineMark, which no line of the program's own starts with, so none
// of it can pass for a line of the log's own format or close the frame around it. A
// final line feed ends the last line; empty text gives no line.
inline constexpr std::string_view kOutsideLineMark = "> ";
std::string marked_lines_for_log(std::string_view text);

// `text` as one quoted literal for a diagnostic line: in double quotes, with backslashes
// and quotes escaped by a backslash and control characters as escape_for_log writes them.
std::string quoted_literal_for_log(std::string_view text);

}  // namespace reelvane
