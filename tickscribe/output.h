#pragma once

// The analysis file: its records and their exact JSON text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickscribe {

// One death: written as [victim, tick, killer or null].
struct DeathEntry {
    std::string victim;
    std::int64_t tick = 0;
    std::optional<std::string> killer;  // none when no player killed the victim
};

struct PlayerInfo {
    std::string Name;
    std::string Clan;
    std::uint64_t SteamID64 = 0;
    std::int64_t EntityID = 0;
};

struct RoundData {
    std::int64_t RoundNumber = 0;
    std::int64_t StartTick = 0;
    std::int64_t EndTick = 0;
    std::vector<DeathEntry> Deaths;
};

struct Output {
    std::vector<PlayerInfo> PlayersInfo;
    // Keyed by the round number in decimal; std::map keeps the keys in byte order.
    std::map<std::string, ::tickscribe::RoundData> RoundData;
    std::optional<std::string> ErrorMessage;
};

// The file's text: two-space indentation, inline empties, no final line feed.
std::string serializeOutput(const Output& output);

// A JSON string literal, quotes included. "<", ">" and "&" become \u003c, \u003e, \u0026,
// U+2028 and U+2029 are escaped, and each byte that is not valid UTF-8 becomes \ufffd.
std::string quoteJson(std::string_view text);

}  // namespace tickscribe
