#include "recorder/video_names.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "common/utf8_text.h"

namespace reelvane::recorder {

namespace {

bool is_unsafe_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || std::string_view("/\\:*?\"<>|%").find(c) != std::string_view::npos;
}

// The stem of a file name as the system reads it: the name without its last extension;
// a name whose only dot is its first character is all stem.
std::string_view stem_of(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return file_name;
    return file_name.substr(0, dot);
}

// The last component of a path, trailing separators ignored.
std::string_view file_name_of(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace

std::optional<std::string> safe_video_name(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!is_unsafe_char(c)) out += c;
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty() || out == "." || out == "..") return std::nullopt;
    return out;
}

std::string demo_file_name(std::string_view demo_path) {
    const auto file_name = file_name_of(demo_path);
    return is_valid_utf8(file_name) ? std::string(file_name) : std::string();
}

std::string demo_stem(std::string_view demo_path) {
    const auto file_name = file_name_of(demo_path);
    if (file_name.empty() || file_name == "." || file_name == ".." || !is_valid_utf8(file_name)) return "demo";
    return safe_video_name(stem_of(file_name)).value_or("demo");
}

std::string unique_video_name(const std::filesystem::path& folder, const std::string& name) {
    auto taken = [&](const std::string& candidate) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (stem_of(it->path().filename().string()) == candidate) return true;
        }
        return false;
    };
    if (!taken(name)) return name;
    for (int n = 2;; ++n) {
        auto candidate = fmt::format("{}_{}", name, n);
        if (!taken(candidate)) return candidate;
    }
}

std::int64_t unix_millis_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string chapter_time(double seconds) {
    double whole = std::isfinite(seconds) && seconds > 0 ? std::floor(seconds) : 0;
    auto total = whole >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                     ? std::numeric_limits<std::int64_t>::max()
                     : static_cast<std::int64_t>(whole);
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

}  // namespace reelvane::recorder
