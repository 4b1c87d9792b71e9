/*
 * This code builds the GameState view from parser callbacks. When a team, player controller or
 * game rules entity is created, hooks are installed on chosen fields. Userinfo entries and game
 * events fill in participants and queue match events, and on_packet_end dispatches the queue.
 * Participant records are owned by participants_ and looked up by controller entity index through
 * by_entity_. In dispatch_event, per-round flags and last-tick checks collapse an event and its
 * twin derived from the game rules into one run of each handler list.
 */
#include "demo/game_state.h"

#include "demo/equipment.h"

namespace tickscribe::demo {
namespace {

// m_gamePhase value of the half-time break, after which the teams change sides.
constexpr std::int64_t kGamePhaseHalftime = 4;
// Event slots that name no player.
constexpr std::int64_t kNoSlot = 0xffff;

// Nonzero integer or true bool; because of as_int, floats, vectors and strings always count as
// false.
bool truthy(const FieldValue& v) { return v.as_int() != 0; }

}  // namespace

// While a queued event is dispatched, this reports the tick at which it was queued. Otherwise it
// reports the parser's tick, or 0 before attach.
std::int64_t MatchState::ingame_tick() const {
    if (dispatch_tick_ >= 0) return dispatch_tick_;
    return parser_ ? parser_->ingame_tick() : 0;
}

// The pointers stay valid for the life of the state: records are heap-allocated and never removed.
std::vector<Participant*> MatchState::participants() {
    std::vector<Participant*> out;
    out.reserve(participants_.size());
    for (auto& p : participants_) out.push_back(&p->participant);
    return out;
}

std::int64_t MatchState::team_number(const Participant& p) const {
    for (const auto& r : participants_)
        if (&r->participant == &p) return r->team_number;
    return 0;
}

// A record is created the first time an index is seen and is never removed. An entity created
// again at the same index, or a userinfo slot mapping to it, reuses that same record.
MatchState::ParticipantRecord& MatchState::participant_for_entity(std::int64_t entity_id) {
    auto it = by_entity_.find(entity_id);
    if (it != by_entity_.end()) return *it->second;
    auto rec = std::make_unique<ParticipantRecord>();
    rec->participant.entity_id = entity_id;
    ParticipantRecord& out = *rec;
    by_entity_[entity_id] = rec.get();
    participants_.push_back(std::move(rec));
    return out;
}

// Negative slots, and slots at or above kNoSlot, name no player and give null. So does a slot
// whose record was never created.
Participant* MatchState::participant_for_slot(std::int64_t slot) {
    if (slot < 0 || slot >= kNoSlot) return nullptr;
    // A player's controller entity follows the world entity: slot 0 is entity 1.
    auto it = by_entity_.find(slot + 1);
    return it == by_entity_.end() ? nullptr : &it->second->participant;
}

// Any number other than the two team constants clears the team pointer, but the number itself is
// still stored for team_number.
void MatchState::set_team(ParticipantRecord& p, std::int64_t team) {
    p.team_number = team;
    if (team == kTeamTerrorist) {
        p.participant.team = &t_;
    } else if (team == kTeamCounterTerrorist) {
        p.participant.team = &ct_;
    } else {
        p.participant.team = nullptr;
    }
}

void MatchState::on_data_tables_parsed() {
    // Indexed loop over copies of the handlers, because a handler may push more handlers and
    // reallocate the vector. Handlers added this way also run in this same pass.
    for (std::size_t i = 0; i < handlers_.data_tables_parsed.size(); ++i) {
        auto h = handlers_.data_tables_parsed[i];
        h();
    }
}

// Entities of other classes get no hooks.
void MatchState::on_entity_created(EntityRecord& e) {
    const std::string& name = e.server_class().name;
    if (name == "CCSTeam") {
        watch_team(e);
    } else if (name == "CCSPlayerController") {
        watch_controller(e);
    } else if (name == "CCSGameRulesProxy") {
        watch_game_rules(e);
    }
}

// Clears the pointers held to the deleted entity so that team_ct, team_t and game_rules_ never
// point to a freed record. Participant records are kept.
void MatchState::on_entity_deleted(EntityRecord& e) {
    if (ct_.entity_ == &e) ct_.entity_ = nullptr;
    if (t_.entity_ == &e) t_.entity_ = nullptr;
    if (game_rules_ == &e) game_rules_ = nullptr;
}

void MatchState::watch_team(EntityRecord& e) {
    FieldPath fp;
    if (!find_path(e.serializer(), "m_iTeamNum", fp)) return;
    // A team value claims the matching pointer. Moving to any other value releases the pointer
    // only if this entity held it.
    e.add_hook(fp, [this, &e](const FieldValue& v) {
        std::int64_t team = v.as_int();
        if (team == kTeamTerrorist) t_.entity_ = &e;
        if (team == kTeamCounterTerrorist) ct_.entity_ = &e;
        if (team != kTeamTerrorist && t_.entity_ == &e) t_.entity_ = nullptr;
        if (team != kTeamCounterTerrorist && ct_.entity_ == &e) ct_.entity_ = nullptr;
    });
}

void MatchState::watch_controller(EntityRecord& e) {
    // Keyed by the controller's entity index, which is the userinfo slot + 1, so a record made
    // earlier from userinfo is shared.
    ParticipantRecord& rec = participant_for_entity(e.index());
    FieldPath fp;
    if (find_path(e.serializer(), "m_iszPlayerName", fp)) {
        e.add_hook(fp, [&rec](const FieldValue& v) {
            // An empty name is ignored so that it cannot blank a name set earlier; a zero id below
            // is ignored the same way.
            if (v.kind == ValueKind::kString && !v.s.empty()) rec.participant.name = v.s;
        });
    }
    if (find_path(e.serializer(), "m_steamID", fp)) {
        e.add_hook(fp, [&rec](const FieldValue& v) {
            if (v.kind == ValueKind::kUnsigned && v.u != 0) rec.participant.steam_id64 = v.u;
        });
    }
    if (find_path(e.serializer(), "m_iTeamNum", fp)) {
        e.add_hook(fp, [this, &rec](const FieldValue& v) { set_team(rec, v.as_int()); });
    }
}

void MatchState::on_rules_change(EntityRecord& e, const char* name,
                                 std::function<void(const FieldValue& old_value, const FieldValue& value)> fn) {
    FieldPath fp;
    if (!find_path(e.serializer(), name, fp)) return;
    // The first delivery is the value at creation: it is remembered, not acted on.
    auto last = std::make_shared<FieldValue>();
    // The hook is stored in the entity, so last and seen live in shared state that persists from
    // one call to the next.
    auto seen = std::make_shared<bool>(false);
    e.add_hook(fp, [last, seen, fn = std::move(fn)](const FieldValue& v) {
        // Example: a round count of 5 at creation is only stored; a later 6 calls fn(5, 6).
        if (*seen) fn(*last, v);
        *last = v;
        *seen = true;
    });
}

void MatchState::watch_game_rules(EntityRecord& e) {
    game_rules_ = &e;
    FieldPath fp;
    if (find_path(e.serializer(), "m_pGameRules.m_bWarmupPeriod", fp)) {
        e.add_hook(fp, [this](const FieldValue& v) { warmup_ = truthy(v); });
    }
    // fp is scratch here and only the presence of each path matters; on_rules_change looks the
    // path up again.
    bool has_start_count = find_path(e.serializer(), "m_pGameRules.m_nRoundStartCount", fp);
    bool has_end_count = find_path(e.serializer(), "m_pGameRules.m_nRoundEndCount", fp);
    if (has_start_count) {
        on_rules_change(e, "m_pGameRules.m_nRoundStartCount",
                        [this](const FieldValue&, const FieldValue&) { queue(Event::kRoundStart); });
    }
    if (has_end_count) {
        on_rules_change(e, "m_pGameRules.m_nRoundEndCount",
                        [this](const FieldValue&, const FieldValue&) { queue(Event::kRoundEnd); });
    } else {
        // Older builds: a round ends when its win reason is set.
        on_rules_change(e, "m_pGameRules.m_eRoundWinReason", [this](const FieldValue&, const FieldValue& v) {
            if (truthy(v)) queue(Event::kRoundEnd);
        });
    }
    // A freeze period going from true to false queues a freeze end. Without the start counter,
    // false to true stands in for a round start.
    on_rules_change(e, "m_pGameRules.m_bFreezePeriod",
                    [this, has_start_count](const FieldValue& old_value, const FieldValue& v) {
                        if (truthy(old_value) && !truthy(v)) queue(Event::kFreezeEnd);
                        if (!has_start_count && !truthy(old_value) && truthy(v)) {
                            queue(Event::kRoundStart);
                        }
                    });
    // A second side switch at the same tick, for example one from announce_phase_end, is dropped
    // in dispatch_event.
    on_rules_change(e, "m_pGameRules.m_gamePhase", [this](const FieldValue&, const FieldValue& v) {
        if (v.as_int() == kGamePhaseHalftime) queue(Event::kSideSwitch);
    });
}

void MatchState::on_player_info(std::uint32_t slot, const PlayerInfo& info) {
    // Entries flagged hltv get no participant record.
    if (info.hltv) return;
    ParticipantRecord& rec = participant_for_entity(static_cast<std::int64_t>(slot) + 1);
    if (rec.participant.name.empty()) rec.participant.name = info.name;
    // Only fields still empty are filled; the controller hooks may overwrite them later with
    // non-empty values.
    std::uint64_t id = info.xuid ? info.xuid : 0;
    if (rec.participant.steam_id64 == 0 && id != 0) rec.participant.steam_id64 = id;
}

void MatchState::on_game_event(const GameEvent& e) {
    const std::string& n = e.name;
    if (n == "player_death") {
        Queued q;
        q.is_kill = true;
        q.kill.weapon = e.text("weapon");
        // Both keys are read as slots. The -1 fallback, or an unknown slot, leaves victim or
        // killer null.
        q.kill.victim_slot = e.integer("userid", -1);
        q.kill.killer_slot = e.integer("attacker", -1);
        // Stored now, because dispatch waits for the packet's end, when the parser's tick may
        // differ.
        q.tick = ingame_tick();
        queue_.push_back(std::move(q));
    } else if (n == "begin_new_match") {
        queue(Event::kMatchStart);
    } else if (n == "round_start") {
        queue(Event::kRoundStart);
    } else if (n == "round_end") {
        queue(Event::kRoundEnd);
    } else if (n == "round_officially_ended") {
        queue(Event::kRoundEndOfficial);
    } else if (n == "round_freeze_end") {
        queue(Event::kFreezeEnd);
    } else if (n == "announce_phase_end") {
        queue(Event::kSideSwitch);
    }
}

void MatchState::on_packet_end() {
    // Handlers run one at a time; anything they cause is queued for the next packet.
    std::vector<Queued> pending;
    pending.swap(queue_);
    for (const Queued& q : pending) {
        // Makes ingame_tick report this event's tick while its handlers run.
        dispatch_tick_ = q.tick;
        dispatch(q);
    }
    // Back to the parser's tick outside dispatch.
    dispatch_tick_ = -1;
}

void MatchState::dispatch(const Queued& q) {
    if (!q.is_kill) {
        dispatch_event(q.event);
        return;
    }
    Equipment weapon{equipment_type_name(q.kill.weapon)};
    KillEvent kill;
    // The weapon points at this local Equipment and is valid only while the handlers run. No
    // weapon name gives a null weapon.
    kill.weapon = q.kill.weapon.empty() ? nullptr : &weapon;
    kill.victim = participant_for_slot(q.kill.victim_slot);
    kill.killer = participant_for_slot(q.kill.killer_slot);
    for (std::size_t i = 0; i < handlers_.kill.size(); ++i) {
        auto h = handlers_.kill[i];
        h(kill);
    }
}

void MatchState::dispatch_event(Event event) {
    auto run = [](const std::vector<std::function<void()>>& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto h = list[i];
            h();
        }
    };
    // Read once; during dispatch this is the queued event's tick.
    std::int64_t tick = ingame_tick();
    switch (event) {
        case Event::kMatchStart: run(handlers_.match_start); return;
        case Event::kRoundStart:
            // A second round start at the same tick is dropped. Example: a round_start event and a
            // change of m_nRoundStartCount both at tick 1200 run the round_start handlers once.
            if (tick == last_round_start_tick_) return;
            last_round_start_tick_ = tick;
            // A round whose end was seen is over once the next one starts.
            if (round_ended_ && !round_official_) dispatch_event(Event::kRoundEndOfficial);
            round_ended_ = false;
            round_official_ = false;
            freeze_ended_ = false;
            run(handlers_.round_start);
            return;
        case Event::kSideSwitch:
            if (tick == last_side_switch_tick_) return;
            last_side_switch_tick_ = tick;
            run(handlers_.team_side_switch);
            return;
        case Event::kFreezeEnd:
            // Freeze end and round end are gated by flags that only a round start resets, so each
            // fires at most once per round whatever its source.
            if (freeze_ended_) return;
            freeze_ended_ = true;
            run(handlers_.freezetime_end);
            return;
        case Event::kRoundEnd:
            if (round_ended_) return;
            round_ended_ = true;
            run(handlers_.round_end);
            return;
        case Event::kRoundEndOfficial:
            if (round_official_) return;
            round_official_ = true;
            run(handlers_.round_end_official);
            return;
    }
}

}  // namespace tickscribe::demo
