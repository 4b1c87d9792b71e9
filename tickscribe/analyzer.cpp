/*
 * Builds round records and the player list from a demo reader's events while the reader runs. The
 * events follow each round: round start creates a shared record that is both current and live,
 * freeze-time end fixes its freeze end and may move its start past a restart, round end adds end
 * tick and scores, and official end stores it. Kills add players and add deaths to the live round.
 * Property changes on player controllers write names and Steam ids back into the reader's
 * participants, which later kills read.
 */
#include "analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tickscribe {
namespace {

constexpr std::int64_t kRestartLeadTicks = 1280;  // 20 seconds before the freeze-time end
constexpr int kRestartMinSelfKills = 4;

// Monostate gives empty text, a string is returned as is, and any other alternative is formatted
// by fmt, for example 42 becomes "42".
std::string textForm(const demo::PropertyValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else {
                return fmt::format("{}", v);
            }
        },
        value);
}

// The whole text must be decimal digits that fit in 64 bits. "12a", "-1" and values past the
// unsigned range all give nullopt.
std::optional<std::uint64_t> parseSteamID(std::string_view text) {
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// Gives empty text when the participant, its team, the team entity or the "m_szClanTeamname"
// property is missing, or when that value is not a string.
std::string teamClanName(const demo::Participant* p) {
    if (!p || !p->team) return {};
    demo::Entity* team = p->team->entity();
    demo::Property* clan = team ? team->property("m_szClanTeamname") : nullptr;
    if (!clan) return {};
    const demo::PropertyValue value = clan->value();
    const auto* text = std::get_if<std::string>(&value);
    return text ? *text : std::string();
}

}  // namespace

// Each handler captures this, so the Analyzer must not be copied and must stay alive for as long
// as the reader can fire events.
Analyzer::Analyzer(demo::DemoReader& reader) : reader_(reader) {
    reader_.add_data_tables_parsed_handler([this] { onDataTablesParsed(); });
    reader_.add_match_start_handler([this] { onMatchStart(); });
    reader_.add_round_start_handler([this] { onRoundStart(); });
    reader_.add_team_side_switch_handler([this] { onTeamSideSwitch(); });
    reader_.add_freezetime_end_handler([this] { onFreezetimeEnd(); });
    reader_.add_round_end_handler([this] { onRoundEnd(); });
    reader_.add_round_end_official_handler([this] { onRoundEndOfficial(); });
    reader_.add_kill_handler([this](const demo::KillEvent& kill) { onKill(kill); });
}

// Deaths are collected until the official end, so a round that never got one may hold deaths after
// its end tick. Those deaths are dropped, unless the end tick is zero or lower.
void Analyzer::finishLastRound() {
    if (!lastRoundEnd_) return;
    if (lastRoundEnd_->end > 0) {
        std::erase_if(lastRoundEnd_->deaths, [end = lastRoundEnd_->end](const DeathEntry& d) { return d.tick > end; });
    }
    rounds_.push_back(std::move(lastRoundEnd_));
    lastRoundEnd_.reset();
}

// Iteration follows the map, so players come out in byte order of their names.
std::vector<PlayerInfo> Analyzer::players() const {
    std::vector<PlayerInfo> players;
    players.reserve(playersMap_.size());
    for (const auto& [name, player] : playersMap_) {
        players.push_back({player.name, player.clan, player.steamID64, player.entityID});
    }
    return players;
}

std::int64_t Analyzer::tick() { return reader_.game_state().ingame_tick(); }

bool Analyzer::warmup() { return reader_.game_state().is_warmup_period(); }

// A team without entity, or without a 32-bit "m_iScore", counts 0.
int Analyzer::teamScore(demo::TeamState& team) {
    demo::Entity* entity = team.entity();
    demo::Property* score = entity ? entity->property("m_iScore") : nullptr;
    if (!score) return 0;
    // A value outside the 32-bit range, such as 2^31, also counts 0 rather than being cut down.
    const demo::PropertyValue value = score->value();
    const auto* number = std::get_if<std::int64_t>(&value);
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return static_cast<int>(*number);
}

void Analyzer::onDataTablesParsed() {
    // Controllers can only be watched once the data tables exist. If the demo has no such class,
    // names and Steam ids are never updated.
    demo::ServerClass* controllers = reader_.server_class("CCSPlayerController");
    if (!controllers) return;
    controllers->add_entity_created_handler([this](demo::Entity& entity) { onControllerCreated(entity); });
}

void Analyzer::onControllerCreated(demo::Entity& entity) {
    const std::int64_t id = entity.id();
    // The entity id is captured by value, so the handler can still find its participant after this
    // call returns.
    if (demo::Property* name = entity.property("m_iszPlayerName")) {
        name->add_change_handler([this, id](const demo::PropertyValue& v) { onPlayerNameUpdate(id, v); });
    }
    if (demo::Property* steamID = entity.property("m_steamID")) {
        steamID->add_change_handler([this, id](const demo::PropertyValue& v) { onSteamIDUpdate(id, v); });
    }
}

// The first participant, in the reader's fixed order, with this controller entity id.
demo::Participant* Analyzer::findPlayerByEntity(std::int64_t entityID) {
    for (demo::Participant* p : reader_.game_state().participants()) {
        if (p && p->entity_id == entityID) return p;
    }
    return nullptr;
}

// The new name goes into the reader's participant record, so every later event sees it.
void Analyzer::onPlayerNameUpdate(std::int64_t entityID, const demo::PropertyValue& value) {
    std::string name = textForm(value);
    // An empty name never replaces a known one.
    if (name.empty()) return;
    demo::Participant* player = findPlayerByEntity(entityID);
    if (player && player->name != name) player->name = std::move(name);
}

void Analyzer::onSteamIDUpdate(std::int64_t entityID, const demo::PropertyValue& value) {
    const std::string text = textForm(value);
    // "0" and unparseable text mean no id, so they never overwrite an id already set.
    if (text.empty() || text == "0") return;
    const std::optional<std::uint64_t> steamID = parseSteamID(text);
    if (!steamID || *steamID == 0) return;
    demo::Participant* player = findPlayerByEntity(entityID);
    if (player && player->steam_id64 != *steamID) player->steam_id64 = *steamID;
}

void Analyzer::recordPlayer(const demo::Participant* p) {
    if (!p || p->name.empty()) return;
    // The map is keyed by name, so a later kill by the same name overwrites the Steam id, entity
    // id and clan. A renamed player appears under both names.
    playersMap_[p->name] = playerData{p->steam_id64, p->entity_id, teamClanName(p), p->name};
}

// Only a match start while at most two rounds are stored restarts the numbering.
void Analyzer::onMatchStart() {
    if (rounds_.size() > 2) return;
    // The world self-kill counts and side-switch ticks are not cleared.
    rounds_.clear();
    currentRound_.reset();
    lastRoundEnd_.reset();
    roundNum_ = 0;
}

void Analyzer::onRoundStart() {
    ++roundNum_;
    std::int64_t startTick = tick();
    // A first round that starts at tick 0 is recorded as starting at 1, so its start stays above
    // zero.
    if (roundNum_ == 1 && startTick == 0) startTick = 1;
    auto round = std::make_shared<roundState>();
    round->roundNumber = roundNum_;
    round->start = startTick;
    round->ctScoreStart = teamScore(reader_.game_state().team_ct());
    round->tScoreStart = teamScore(reader_.game_state().team_t());
    currentRound_ = round;
    // Current and live point at the same record. Live stops collecting deaths only at the official
    // end.
    liveRound_ = std::move(round);
}

void Analyzer::onTeamSideSwitch() { sideSwitchTicks_.insert(tick()); }

void Analyzer::onFreezetimeEnd() {
    if (!currentRound_ || warmup()) return;
    const std::int64_t freezeEndTick = tick();
    currentRound_->freezeEnd = freezeEndTick;

    // A restart in the freeze time shows as four or more players killed by the world at one
    // tick. Among equal counts the earliest tick wins.
    if (currentRound_->start >= freezeEndTick) return;
    std::optional<std::int64_t> restartTick;
    int maxCount = kRestartMinSelfKills - 1;
    const auto last = worldSelfKills_.lower_bound(freezeEndTick);
    for (auto it = worldSelfKills_.lower_bound(currentRound_->start); it != last; ++it) {
        if (it->second > maxCount) {
            maxCount = it->second;
            restartTick = it->first;
        }
    }
    if (!restartTick || *restartTick < 1) return;
    // Only the first shift records originalStart, so a second restart still keeps the round's
    // first start.
    if (currentRound_->originalStart == 0) currentRound_->originalStart = currentRound_->start;
    currentRound_->start = std::max(*restartTick, freezeEndTick - kRestartLeadTicks);
}

void Analyzer::onRoundEnd() {
    if (!currentRound_ || warmup()) return;
    currentRound_->end = tick();
    currentRound_->ctScoreEnd = teamScore(reader_.game_state().team_ct());
    currentRound_->tScoreEnd = teamScore(reader_.game_state().team_t());
    // The round becomes pending here. finishLastRound stores it only if no official end clears it.
    lastRoundEnd_ = currentRound_;
}

void Analyzer::onRoundEndOfficial() {
    if (!currentRound_ || warmup()) return;
    // The record stays current, so later freeze-end or round-end events without a new round start
    // still write into it.
    rounds_.push_back(currentRound_);
    lastRoundEnd_.reset();
    liveRound_.reset();
}

void Analyzer::onKill(const demo::KillEvent& kill) {
    // Players are recorded on every kill, warmup included, before any round check.
    recordPlayer(kill.killer);
    recordPlayer(kill.victim);
    const std::int64_t killTick = tick();
    const std::string_view weapon = kill.weapon ? kill.weapon->type_name : std::string_view();
    const std::string_view victim = kill.victim ? kill.victim->name : std::string_view();
    const std::string_view attacker = kill.killer ? kill.killer->name : std::string_view();
    // A world kill where victim and killer text match counts toward restart detection, which
    // includes both being absent and reading as empty.
    if (weapon == "World" && victim == attacker) ++worldSelfKills_[killTick];
    // A death is kept only with a victim. The killer stays empty when absent.
    if (liveRound_ && kill.victim) {
        std::optional<std::string> killer;
        if (kill.killer) killer = kill.killer->name;
        liveRound_->deaths.push_back({kill.victim->name, killTick, std::move(killer)});
    }
}

}  // namespace tickscribe
