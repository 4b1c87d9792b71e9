#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelvane::recorder {

// The player one clip follows: by entity id when there is a usable one, else by name.
struct SpectateTarget {
    std::optional<std::int64_t> entity_id;
    std::string name;
};

// Appends the characters of `name` that the game console takes inside a quoted
// spec_player argument: ASCII letters and digits, space, '_', '-', '.', '[', ']', '|'.
// Everything else (quotes, semicolons, every non-ASCII character) is dropped.
void append_safe_name_chars(std::string& out, std::string_view name);
std::string safe_name(std::string_view name);

// Whether the console can spectate the player: an entity id other than 99, or a name
// that is plain ASCII (the empty name included).
bool is_console_targetable(std::optional<std::int64_t> entity_id, std::string_view name);

// An "entity_id" as the round check reads it: a JSON integer, or a text that, trimmed,
// is a signed decimal 64-bit integer.
std::optional<std::int64_t> entity_id_of(const nlohmann::json& value);

// The elements of a round item's "players" array (anything else counts as empty) that
// the console can spectate, in order; an error when none is left.
std::expected<std::vector<nlohmann::json>, std::string> console_targetable_players(const nlohmann::json& players);

// The followed player of a point-of-view or death-analysis item: "player_entity_id" when
// a JSON integer, "player_name", else "player" (text, else empty), "player_steam_id"
// (text, else empty).
struct ItemPlayer {
    SpectateTarget target;
    std::string steam_id;
};
ItemPlayer item_player(const nlohmann::json& item);

// The check for point-of-view and death-analysis items: their player must be console
// targetable; an item that is not an object passes.
std::expected<void, std::string> check_target_player(const nlohmann::json& item);

// The two debug lines on the followed player of a "pov" or "death" item: how it reads
// and is cleaned, the item's raw keys, and its "players_info" list.
std::vector<std::string> spec_target_log_lines(std::string_view label, const nlohmann::json& item,
                                               const ItemPlayer& player);

// `text` in double quotes, with JSON escapes.
std::string log_quoted(std::string_view text);

// "spec_player <id>" for an entity id other than 99, else "spec_player \"<safe name>\"".
std::string spec_player_command(const SpectateTarget& target);

// "\\?\" removed from the front, then every '\' turned into '/'.
std::string console_demo_path(std::string_view demo_path);

}  // namespace reelvane::recorder
