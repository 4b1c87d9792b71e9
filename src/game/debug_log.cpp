/*
 * Formats UTC-timestamped debug lines and writes each one to standard error and, when a resource
 * folder is given, appends it to recording-debug.log in that folder.
 */
#include "game/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/log.h"

namespace reelvane::game {

std::string format_debug_line(std::chrono::system_clock::time_point time, std::string_view message) {
    using namespace std::chrono;
    // Times before the epoch are clamped to zero, so such a line shows the epoch rather than a
    // negative date.
    const auto since_epoch =
        std::max<milliseconds::rep>(0, duration_cast<milliseconds>(time.time_since_epoch()).count());
    // Flooring to days gives the UTC date, and the remainder within that day feeds hh_mm_ss.
    // Example: 90061001 ms gives 1970-01-02 01:01:01.001.
    const auto day = floor<days>(sys_time<milliseconds>(milliseconds(since_epoch)));
    const year_month_day date(day);
    const hh_mm_ss clock(milliseconds(since_epoch) - day.time_since_epoch());
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z | {}\n", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count(),
                       escape_for_log(message, LineFeeds::Keep));
}

void DebugLog::write_with_tail(std::string_view head, std::string_view title, std::string_view tail) const {
    // The tail is framed by marker lines and passed through marked_lines_for_log, so the whole
    // block goes to write as one message.
    write(fmt::format("{}\n----- {} (tail) -----\n{}\n----- fin -----", head, title, marked_lines_for_log(tail)));
}

void recording_debug_log(const std::optional<std::filesystem::path>& resource_dir, std::string_view message) {
    const std::string line = format_debug_line(std::chrono::system_clock::now(), message);
    const std::string echoed = "[reelvane] " + line;
    // One write per line on each side, so concurrent writers do not mix within a line.
    [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, echoed.data(), echoed.size());
    if (!resource_dir) return;
    const auto path = *resource_dir / "recording-debug.log";
    // O_APPEND puts each write at the end of the file even with several writers; the file is
    // opened and closed for every line.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // A log file that cannot be opened is skipped silently, because the stderr copy has already
    // been written.
    if (fd < 0) return;
    ignored = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace reelvane::game
