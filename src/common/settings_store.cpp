#include "common/settings_store.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/file_replace.h"

namespace reelvane {

namespace {

std::mutex& write_lock() {
    static std::mutex lock;
    return lock;
}

enum class ReadOutcome { Missing, Unparsable, Parsed };

struct ReadResult {
    ReadOutcome outcome;
    nlohmann::json document;
};

ReadResult read_document(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        bool exists = std::filesystem::exists(path, ec);
        return {exists ? ReadOutcome::Unparsable : ReadOutcome::Missing, nlohmann::json::object()};
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = std::move(buffer).str();
    // nlohmann skips a byte-order mark; the store treats one as not JSON.
    if (text.starts_with("\xEF\xBB\xBF"))
        return {ReadOutcome::Unparsable, nlohmann::json::object()};
    auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return {ReadOutcome::Unparsable, nlohmann::json::object()};
    return {ReadOutcome::Parsed, std::move(document)};
}

}  // namespace

SettingsStore::SettingsStore(std::optional<std::filesystem::path> resource_dir)
    : resource_dir_(std::move(resource_dir)) {}

std::optional<std::filesystem::path> SettingsStore::config_path() const {
    if (!resource_dir_) return std::nullopt;
    return *resource_dir_ / "config.json";
}

nlohmann::json SettingsStore::load_config() const {
    auto path = config_path();
    if (!path) return nlohmann::json::object();
    return read_document(*path).document;
}

void SettingsStore::update_config(const std::function<void(nlohmann::json&)>& change) const {
    auto path = config_path();
    if (!path) return;
    std::lock_guard guard(write_lock());
    auto [outcome, document] = read_document(*path);
    if (!document.is_object()) return;
    change(document);

    auto temporary = write_temporary_beside(*path, settings_text(document), 0600);
    if (!temporary) return;
    std::error_code ec;
    if (outcome == ReadOutcome::Unparsable) {
        auto kept = *path;
        kept += ".bad";
        std::filesystem::rename(*path, kept, ec);
    }
    std::filesystem::rename(*temporary, *path, ec);
    if (ec) std::filesystem::remove(*temporary, ec);
}

std::string settings_text(const nlohmann::json& document) {
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> json_string_item(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::vector<std::string> json_string_list(const nlohmann::json& values) {
    std::vector<std::string> out;
    if (!values.is_array()) return out;
    for (const auto& value : values)
        if (auto text = json_string_item(value)) out.push_back(std::move(*text));
    return out;
}

std::string replace_byte(std::string_view text, char from, char to) {
    std::string out(text);
    for (char& c : out)
        if (c == from) c = to;
    return out;
}

}  // namespace reelvane
