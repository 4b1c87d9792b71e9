#include "common/log.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/executable_path.h"

namespace reelvane {

namespace {

constexpr std::uintmax_t kRotateAbove = 5'242'880;

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string format_log_line(std::string_view tag, std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("[{:%Y-%m-%d %H:%M:%S}.{:03}] [{}] {}\n", local, millis, tag,
                       escape_for_log(message, LineFeeds::Keep));
}

void write_log_line(const std::filesystem::path& folder, std::string_view line) {
    write_all(STDERR_FILENO, line);

    // The file is opened for every line, so a moved or deleted log is followed at once;
    // the common case costs one open, one fstat, one write and one close.
    const auto file = folder / "reelvane-recording.log";
    auto open_log = [&] { return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); };
    int fd = open_log();
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        fd = open_log();
    }
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && static_cast<std::uintmax_t>(status.st_size) > kRotateAbove) {
        ::close(fd);
        std::error_code ec;
        auto old = folder / "reelvane-recording.old.log";
        std::filesystem::remove(old, ec);
        std::filesystem::rename(file, old, ec);
        fd = open_log();
        if (fd < 0) return;
    }
    // O_APPEND makes the single write land whole at the end, even with other writers.
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
}

void app_log(std::string_view tag, std::string_view message) {
    auto line = format_log_line(tag, message);
    // The executable does not move while the program runs.
    static const std::optional<std::filesystem::path> folder = [] {
        auto dir = executable_dir();
        return dir ? std::optional(*dir / "logs") : std::nullopt;
    }();
    if (!folder) {
        write_all(STDERR_FILENO, line);
        return;
    }
    write_log_line(*folder, line);
}

std::string escape_for_log(std::string_view text, LineFeeds line_feeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            switch (c) {
                case '\n': out += line_feeds == LineFeeds::Keep ? "\n" : "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        out += fmt::format("\\u{:04x}", c);
                    else
                        out += static_cast<char>(c);
            }
            ++at;
            continue;
        }
        const gchar* sequence = text.data() + at;
        const gunichar code = g_utf8_get_char_validated(sequence, static_cast<gssize>(text.size() - at));
        // A byte outside a valid sequence is written as its value: a viewer that falls
        // back to Latin-1 would read 0x80 to 0x9f as C1 controls (0x85 as a line break,
        // 0x9b as a terminal's CSI), and an overlong form of a control could pass a lax decoder.
        if (code == static_cast<gunichar>(-1) || code == static_cast<gunichar>(-2)) {
            out += fmt::format("\\x{:02x}", c);
            ++at;
            continue;
        }
        const auto length = static_cast<std::size_t>(g_utf8_next_char(sequence) - sequence);
        // The C1 controls (U+0085 among them) and the line and paragraph separators start
        // a new line for viewers that honour Unicode line breaks; the bidirectional
        // embeddings, overrides and isolates reorder what follows them, and the marks
        // (U+200E, U+200F, U+061C) move neutral text such as punctuation between runs. The
        // zero-width characters (U+200B to U+200D, U+FEFF) show nothing, so two texts would
        // read the same.
        const bool bidi_control = (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069) ||
                                  code == 0x200e || code == 0x200f || code == 0x061c;
        const bool invisible = (code >= 0x200b && code <= 0x200d) || code == 0xfeff;
        if (code <= 0x9f || code == 0x2028 || code == 0x2029 || bidi_control || invisible)
            out += fmt::format("\\u{:04x}", code);
        else
            out.append(sequence, length);
        at += length;
    }
    return out;
}

std::string one_line_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string marked_lines_for_log(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) return {};
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        out += kOutsideLineMark;
        out += text.substr(start, end == std::string_view::npos ? end : end - start);
        if (end == std::string_view::npos) return out;
        out += '\n';
        start = end + 1;
    }
}

std::string quoted_literal_for_log(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace reelvane
