#include "recorder/spectate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

#include "common/settings_store.h"
#include "recorder/job_items.h"

namespace reelvane::recorder {

using nlohmann::json;

namespace {

constexpr std::int64_t kUnusableEntityId = 99;

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool is_safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" _-.[]|").find(c) != std::string_view::npos;
}

}  // namespace

void append_safe_name_chars(std::string& out, std::string_view name) {
    for (char c : name)
        if (is_safe_char(c)) out += c;
}

std::string safe_name(std::string_view name) {
    std::string out;
    append_safe_name_chars(out, name);
    return out;
}

bool is_console_targetable(std::optional<std::int64_t> entity_id, std::string_view name) {
    return (entity_id && *entity_id != kUnusableEntityId) || is_ascii(name);
}

std::optional<std::int64_t> entity_id_of(const json& value) {
    if (auto number = json_integer(value)) return number;
    if (!value.is_string()) return std::nullopt;
    std::string text = trim_unicode_space(value.get_ref<const std::string&>());
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('+') || digits.starts_with('-')) return std::nullopt;
    }
    std::int64_t parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return parsed;
}

std::expected<std::vector<json>, std::string> console_targetable_players(const json& players) {
    std::vector<json> targetable;
    if (players.is_array()) {
        for (const auto& player : players) {
            std::optional<std::int64_t> entity;
            std::string name;
            if (player.is_object()) {
                if (const json* id = item_key(player, "entity_id")) entity = entity_id_of(*id);
                name = item_text(player, "name").value_or("");
            } else if (player.is_string()) {
                name = player.get<std::string>();
            }
            if (is_console_targetable(entity, name)) targetable.push_back(player);
        }
    }
    if (targetable.empty())
        return std::unexpected("ningún jugador de la ronda tiene un nombre compatible con el telnet de CS2");
    return targetable;
}

ItemPlayer item_player(const json& item) {
    ItemPlayer player;
    player.target.entity_id = item_integer(item, "player_entity_id");
    auto name = item_text(item, "player_name");
    if (!name) name = item_text(item, "player");
    player.target.name = name.value_or("");
    player.steam_id = item_text(item, "player_steam_id").value_or("");
    return player;
}

std::expected<void, std::string> check_target_player(const json& item) {
    if (!item.is_object()) return {};
    const ItemPlayer player = item_player(item);
    if (is_console_targetable(player.target.entity_id, player.target.name)) return {};
    return std::unexpected("el jugador objetivo no es compatible con el telnet de CS2 (nombre no-ASCII sin entity_id)");
}

std::string log_quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> spec_target_log_lines(std::string_view label, const json& item, const ItemPlayer& player) {
    auto raw = [](const json& object, const char* key, const char* missing) {
        const json* value = item_key(object, key);
        return value ? value->dump(-1, ' ', false, json::error_handler_t::replace) : std::string(missing);
    };
    const std::string& name = player.target.name;
    const auto entity = player.target.entity_id;
    std::vector<std::string> lines;
    lines.push_back(
        fmt::format("[spec] {} objetivo: name={} (limpio={}, ascii={}) | entity parseado={} | steam={} | crudo: "
                    "player_entity_id={} player_name={} player={} player_steam_id={}",
                    label, log_quoted(name), log_quoted(safe_name(name)), is_ascii(name),
                    entity ? fmt::format("Some({})", *entity) : "None", log_quoted(player.steam_id),
                    raw(item, "player_entity_id", "<ausente>"), raw(item, "player_name", "<ausente>"),
                    raw(item, "player", "<ausente>"), raw(item, "player_steam_id", "<ausente>")));

    const json* info = item_key(item, "players_info");
    if (!info || !info->is_array()) {
        lines.push_back(fmt::format("[spec] {} players_info: <ausente en el item>", label));
        return lines;
    }
    std::vector<std::string> entries;
    for (const json& entry : *info)
        entries.push_back(fmt::format("{}=entity {} steam {} team {}", raw(entry, "name", "-"),
                                      raw(entry, "entity_id", "-"), raw(entry, "steam_id", "-"),
                                      raw(entry, "team", "-")));
    lines.push_back(fmt::format("[spec] {} players_info ({}): {}", label, entries.size(), fmt::join(entries, " ; ")));
    return lines;
}

std::string spec_player_command(const SpectateTarget& target) {
    if (target.entity_id && *target.entity_id != kUnusableEntityId)
        return fmt::format("spec_player {}", *target.entity_id);
    return fmt::format("spec_player \"{}\"", safe_name(target.name));
}

std::string console_demo_path(std::string_view demo_path) {
    if (demo_path.starts_with("\\\\?\\")) demo_path.remove_prefix(4);
    return replace_byte(demo_path, '\\', '/');
}

}  // namespace reelvane::recorder
