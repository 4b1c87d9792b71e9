#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace reelvane {

// One log line: "[<local time with milliseconds>] [<tag>] <message>\n". The message's
// control characters other than the line feed are written as escape_for_log writes them,
// so whatever a caller passes cannot drive a terminal or a viewer; a line feed of the
// message stays (messages of several lines on purpose).
std::string format_log_line(std::string_view tag, std::string_view message);

// Writes `line` to standard error, then appends it to <folder>/reelvane-recording.log,
// first rotating a file larger than 5,242,880 bytes to reelvane-recording.old.log.
// Never fails: every error is swallowed. Takes no lock; one append per line.
void write_log_line(const std::filesystem::path& folder, std::string_view line);

// The process-wide application log: "logs" beside the executable. Callable from any
// thread at any time.
void app_log(std::string_view tag, std::string_view message);

enum class LineFeeds { Escape, Keep };

// Writes control characters of outside text escaped ("\n", "\u0001"), so that nothing
// in it can drive a terminal or break a line for a viewer: the C0 and C1 controls, DEL,
// the Unicode line and paragraph separators ("\u0085", "\u2028") and the bidirectional
// embeddings, overrides, isolates and marks ("\u202e", "\u2066", "\u200f"), which would let
// a viewer show outside text in an order of its choosing, and the zero-width characters
// ("\u200b", "\ufeff"), which would hide a difference between two texts; each byte that is not part of valid UTF-8 is
// written as its value ("\xff"), so that the text stays valid UTF-8 and no decoder reads
// a control into it. Plain ASCII text stays as it is. The log line writers apply it with
// LineFeeds::Keep to every message.
std::string escape_for_log(std::string_view text, LineFeeds line_feeds = LineFeeds::Escape);

// Outside text for one place in a log message: its line feeds written as "\n", so that it
// cannot end the line early; the line writers escape the rest.
std::string one_line_for_log(std::string_view text);

// Outside text of several lines (a program's error output, the game's console), for a
// message that shows it line by line: every line behind kOutsideLineMark, which no line
// of the program's own starts with, so none of it can pass for a line of the log's own
// format or close the frame around it. A final line feed ends the last line; empty text
// gives no line.
inline constexpr std::string_view kOutsideLineMark = "> ";
std::string marked_lines_for_log(std::string_view text);

// `text` as one quoted literal for a log message: in double quotes, with backslashes and
// quotes escaped by a backslash and line feeds written as "\n", so that the literal ends
// where it seems to; the line writers escape the other controls.
std::string quoted_literal_for_log(std::string_view text);

}  // namespace reelvane
