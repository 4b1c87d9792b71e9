#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace reelvane::game {

// One line of the recording jobs' debug log: "YYYY-MM-DD HH:MM:SS.mmmZ | <message>\n"
// in UTC (a clock before 1970 counts as 1970). Control characters of the message other
// than the line feed are escaped as in the application log, so that nothing in it can
// drive a terminal or a viewer; a message may hold line feeds of its own. Text from
// outside (a demo name, the game's console, Steam's error output) cannot forge a line as
// long as the caller passes it through one_line_for_log (common/log.h), or, to show it
// line by line, through marked_lines_for_log, which marks each of its lines as outside text.
std::string format_debug_line(std::chrono::system_clock::time_point time, std::string_view message);

// Writes one debug line to standard error behind "[reelvane] " and appends it, in one
// write, to "recording-debug.log" in `resource_dir` (created when missing, never
// rotated). Without a resource folder only standard error gets it. Never fails; blocks
// only on the two writes. Takes no lock.
void recording_debug_log(const std::optional<std::filesystem::path>& resource_dir, std::string_view message);

// Where a job's debug lines go; cheap to copy.
struct DebugLog {
    std::optional<std::filesystem::path> resource_dir;
    void write(std::string_view message) const { recording_debug_log(resource_dir, message); }
    // One line of `head` followed by the tail of outside text `tail` (the end of a file or
    // of the game's console), each of its lines marked (marked_lines_for_log):
    // "<head>\n----- <title> (tail) -----\n<tail>\n----- fin -----".
    void write_with_tail(std::string_view head, std::string_view title, std::string_view tail) const;
};

}  // namespace reelvane::game
