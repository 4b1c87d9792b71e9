#include "recorder/demo_analysis.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <sstream>
#include <string>

#include "common/ascii.h"
#include "common/json_parse.h"
#include "common/utf8_text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "recorder/record_settings.h"

namespace reelvane::recorder {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json failure(std::string message) { return json{{"success", false}, {"error_message", std::move(message)}}; }

bool entry_exists(const fs::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

std::optional<fs::path> find_demo(const SettingsStore& settings, std::string_view demo_file) {
    // A text with a NUL byte names no file.
    if (demo_file.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path given(demo_file);
    if (given.is_absolute() && entry_exists(given)) return given;
    for (const auto& folder : demo_folders(settings)) {
        if (folder.find('\0') != std::string::npos) continue;
        fs::path candidate = fs::path(folder) / given;
        if (entry_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

bool is_program(const fs::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Only absolute places below the resource folder: a bare name would run whatever
// "tickscribe" the current folder or PATH holds. Without the ".exe" of Windows the name
// can also be a folder's (a build tree has one), so only executable files count.
std::optional<fs::path> find_tickscribe(const std::optional<fs::path>& resource_dir) {
    if (!resource_dir) return std::nullopt;
    std::error_code error;
    const fs::path root = fs::absolute(*resource_dir, error);
    if (error) return std::nullopt;
    const std::string program = platform::native_image_name("tickscribe.exe");
    for (const fs::path& candidate :
         {root / "resources" / program, root / program, root / ".." / ".." / "resources" / program})
        if (is_program(candidate)) return candidate;
    return std::nullopt;
}

// The demo's file name without its last extension, keeping only Unicode letters and
// digits, '-' and '_'; "demo" when the name has no stem.
std::string cleaned_stem(std::string_view demo_file) {
    while (demo_file.size() > 1 && demo_file.ends_with('/')) demo_file.remove_suffix(1);
    auto slash = demo_file.rfind('/');
    std::string_view name = slash == std::string_view::npos ? demo_file : demo_file.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "demo";
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);

    std::string out;
    for (const char* at = name.data(); at < name.data() + name.size();) {
        const char* next = g_utf8_next_char(at);
        const gunichar c = g_utf8_get_char(at);
        if (c == '-' || c == '_' || g_unichar_isalnum(c)) out.append(at, next);
        at = next;
    }
    return out;
}

struct OutputFile {
    fs::path path;
    ~OutputFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// Creates the output file, private and empty, under a name no other run of this process
// uses; a name that is taken (a file left by a process that had this id before) is skipped.
std::expected<std::unique_ptr<OutputFile>, std::string> reserve_output(const fs::path& temp_dir,
                                                                       std::string_view stem) {
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = temp_dir / fmt::format("reelvane_{}_{}_{}.json", ::getpid(), counter++, stem);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return std::make_unique<OutputFile>(OutputFile{std::move(path)});
        }
        if (errno != EEXIST)
            return std::unexpected(fmt::format("No se pudo crear el archivo de salida del análisis {}: {}",
                                               path_text(path), std::strerror(errno)));
    }
    return std::unexpected(
        fmt::format("No se pudo crear el archivo de salida del análisis en {}", path_text(temp_dir)));
}

json read_analysis(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    if (in) buffer << in.rdbuf();
    const std::string text = std::move(buffer).str();
    if (!in || trim_ascii_space(text).empty()) return failure("El parser no generó salida");

    auto parsed = parse_json(text);
    if (!parsed) return failure(fmt::format("JSON inválido del parser: {}", parsed.error()));
    json& document = *parsed;
    if (!document.is_object())
        return json{{"success", true}, {"players_info", json::array()}, {"round_data", json::object()}};
    if (auto it = document.find("error_message");
        it != document.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return failure(it->get<std::string>());

    auto take = [&](const char* key, json fallback) {
        auto it = document.find(key);
        return it == document.end() ? fallback : std::move(*it);
    };
    return json{{"success", true},
                {"players_info", take("players_info", json::array())},
                {"round_data", take("round_data", json::object())}};
}

std::string seconds_text(std::chrono::milliseconds limit) {
    return fmt::format("{:g}", std::chrono::duration<double>(limit).count());
}

}  // namespace

json analyze_demo(const SettingsStore& settings, const std::optional<fs::path>& resource_dir, const fs::path& temp_dir,
                  std::string_view demo_file, std::chrono::milliseconds time_limit) {
    auto demo = find_demo(settings, demo_file);
    if (!demo) return failure(fmt::format("No se encontró el demo: {}", demo_file));
    auto program = find_tickscribe(resource_dir);
    if (!program) return failure(fmt::format("{} no encontrado", platform::native_image_name("tickscribe.exe")));

    auto output = reserve_output(temp_dir, cleaned_stem(demo_file));
    if (!output) return failure(output.error());

    platform::ProcessOptions options;
    options.argv = {program->string(), demo->string(), "-o", (*output)->path.string()};
    // Its streams are not used; the null device also means it can never block on a full pipe.
    options.out = platform::Stdio::Null;
    options.err = platform::Stdio::Null;
    // A failure to start shows as an empty output file below.
    if (auto child = platform::ChildProcess::spawn(options)) {
        if (!(*child)->wait_for(time_limit)) {
            (*child)->kill();
            (*child)->wait();
            return failure(fmt::format("El análisis del demo no terminó en {} segundos", seconds_text(time_limit)));
        }
    }
    return read_analysis((*output)->path);
}

}  // namespace reelvane::recorder
