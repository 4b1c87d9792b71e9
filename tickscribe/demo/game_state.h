#pragma once

// The game state built from the parser's output: teams, player controllers and the
// participants list, the game rules' warm-up flag, and the match events. Match starts and kills
// come from game events; round starts, ends, official ends, freeze-time ends and side switches
// come from game events where the demo sends them and are derived from the game rules entity
// where it does not (an event and its derived twin are dispatched once).
//
// Events are queued while a packet is decoded and dispatched at its end, after all of its
// entity updates, so that handlers see the scores and names of that packet; during a handler the
// in-game tick is the one at which the event happened.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "demo/parser.h"
#include "demo/reader.h"

namespace tickscribe::demo {

struct EventHandlers {
    std::vector<std::function<void()>> data_tables_parsed;
    std::vector<std::function<void()>> match_start;
    std::vector<std::function<void()>> round_start;
    std::vector<std::function<void()>> team_side_switch;
    std::vector<std::function<void()>> freezetime_end;
    std::vector<std::function<void()>> round_end;
    std::vector<std::function<void()>> round_end_official;
    std::vector<std::function<void(const KillEvent&)>> kill;
};

// Team numbers of the game.
inline constexpr std::int64_t kTeamTerrorist = 2;
inline constexpr std::int64_t kTeamCounterTerrorist = 3;

class MatchState final : public ParserListener, public GameState {
public:
    explicit MatchState(EventHandlers& handlers) : handlers_(handlers) {}

    void attach(DemoParser& parser) { parser_ = &parser; }

    // GameState
    std::int64_t ingame_tick() const override;
    bool is_warmup_period() const override { return warmup_; }
    TeamState& team_ct() override { return ct_; }
    TeamState& team_t() override { return t_; }
    std::vector<Participant*> participants() override;

    // The team number (2 terrorists, 3 counter-terrorists) of a participant; 0 when none.
    std::int64_t team_number(const Participant& p) const;

    // ParserListener
    void on_data_tables_parsed() override;
    void on_entity_created(EntityRecord& e) override;
    void on_entity_deleted(EntityRecord& e) override;
    void on_game_event(const GameEvent& e) override;
    void on_player_info(std::uint32_t slot, const PlayerInfo& info) override;
    void on_packet_end() override;

private:
    enum class Event {
        kMatchStart,
        kRoundStart,
        kSideSwitch,
        kFreezeEnd,
        kRoundEnd,
        kRoundEndOfficial,
    };

    class Team final : public TeamState {
    public:
        Entity* entity() override { return entity_; }
        EntityRecord* entity_ = nullptr;
    };

    struct Kill {
        std::string weapon;  // empty when the kill had none
        std::int64_t victim_slot = -1;
        std::int64_t killer_slot = -1;
    };

    struct Queued {
        bool is_kill = false;
        Event event = Event::kRoundStart;
        Kill kill;
        std::int64_t tick = 0;  // the in-game tick when it happened
    };

    struct ParticipantRecord {
        Participant participant;
        std::int64_t team_number = 0;
    };

    ParticipantRecord& participant_for_entity(std::int64_t entity_id);
    Participant* participant_for_slot(std::int64_t slot);
    void set_team(ParticipantRecord& p, std::int64_t team);
    void watch_team(EntityRecord& e);
    void watch_controller(EntityRecord& e);
    void watch_game_rules(EntityRecord& e);
    // Hooks a game rules value, skipping the value it had when the entity was created.
    void on_rules_change(EntityRecord& e, const char* name,
                         std::function<void(const FieldValue& old_value, const FieldValue& value)> fn);
    void queue(Event event) { queue_.push_back({false, event, {}, ingame_tick()}); }
    void dispatch(const Queued& q);
    void dispatch_event(Event event);

    EventHandlers& handlers_;
    DemoParser* parser_ = nullptr;
    Team ct_;
    Team t_;
    EntityRecord* game_rules_ = nullptr;
    bool warmup_ = false;
    std::vector<std::unique_ptr<ParticipantRecord>> participants_;
    std::unordered_map<std::int64_t, ParticipantRecord*> by_entity_;
    std::vector<Queued> queue_;
    // While an event is dispatched, the tick at which it happened.
    std::int64_t dispatch_tick_ = -1;

    // Round bookkeeping that keeps an event sent by the demo and the same event derived from
    // the game rules from both being dispatched.
    std::int64_t last_round_start_tick_ = -1;
    std::int64_t last_side_switch_tick_ = -1;
    bool round_ended_ = false;
    bool round_official_ = false;
    bool freeze_ended_ = false;
};

}  // namespace tickscribe::demo
