// libFuzzer entry: one input is one demo stream, read to its end with handlers that use the game
// state the way the analysis does.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "demo/demo_reader.h"

namespace {

void touch_state(tickscribe::demo::GameState& gs) {
    for (tickscribe::demo::Participant* p : gs.participants()) {
        if (p->team && p->team->entity()) {
            if (auto* prop = p->team->entity()->property("m_szClanTeamname")) (void)prop->value();
        }
    }
    for (auto* team : {&gs.team_ct(), &gs.team_t()}) {
        if (auto* e = team->entity()) {
            if (auto* prop = e->property("m_iScore")) (void)prop->value();
        }
    }
    (void)gs.ingame_tick();
    (void)gs.is_warmup_period();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tickscribe::demo;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    EventHandlers handlers;
    MatchState state(handlers);
    DemoParser parser(in, state, EntityDecodeErrors::kTolerate);
    state.attach(parser);
    handlers.data_tables_parsed.push_back([&] {
        if (ServerClass* c = parser.server_class("CCSPlayerController")) {
            c->add_entity_created_handler([](Entity& e) {
                for (const char* name : {"m_iszPlayerName", "m_steamID"}) {
                    if (Property* p = e.property(name)) {
                        p->add_change_handler([](const PropertyValue& v) { (void)v.index(); });
                    }
                }
            });
        }
    });
    auto on_event = [&] { touch_state(state); };
    for (auto* list : {&handlers.match_start, &handlers.round_start, &handlers.team_side_switch,
                       &handlers.freezetime_end, &handlers.round_end, &handlers.round_end_official}) {
        list->push_back(on_event);
    }
    handlers.kill.push_back([&](const KillEvent& k) {
        if (k.weapon) (void)k.weapon->type_name.size();
        if (k.victim) (void)k.victim->name.size();
        if (k.killer) (void)k.killer->name.size();
        touch_state(state);
    });
    (void)parser.read_to_end();
    return 0;
}
