#pragma once

// Reader of CS2 demo files, as the analysis uses it.
//
// The analysis creates one reader over an open stream, registers its event handlers, then calls
// read_to_end(), which parses the whole demo on the calling thread and calls the handlers one at a
// time, in the order of the demo's events. Nothing runs concurrently with a handler.
//
// Hooks:
// - add_*_handler: called once per event of that kind; several handlers of one kind run in the
//   order in which they were added. A kill gives the weapon, the victim and the killer, each
//   possibly null.
// - game_state(): valid at any time; inside a handler it describes the moment of the event (the
//   in-game tick, the warm-up flag, the two teams and the participants).
// - ServerClass::add_entity_created_handler: called for every entity of the class created after
//   the call. It runs before the new entity's initial property values are delivered, so change
//   hooks attached inside it also see the initial values.
// - Property::add_change_handler: called with the new value each time the property changes, for
//   as long as the entity exists.
//
// Ownership and lifetime: the reader owns every Participant, TeamState, Entity, Property and
// ServerClass it hands out. Participant records are mutable on purpose: the analysis writes a
// participant's name and Steam ID when the controller entity reports them, and every later event
// sees the new values. A Participant stays at its address for the reader's lifetime (it is never
// freed while the reader lives, even after its player left); an Entity and its Property objects
// live until the entity is deleted. Destroying the reader closes it; the stream must outlive it.
//
// This header is shared with the fuzz build (clang, C++20): keep it free of C++23 library parts.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tickscribe::demo {

// How the reader treats a failure while decoding packet entities.
enum class EntityDecodeErrors {
    kStopReading,
    kTolerate,  // skip the faulty update and keep reading
};

struct ReaderSettings {
    EntityDecodeErrors entity_decode_errors = EntityDecodeErrors::kTolerate;
    // Size of the internal message queue; -1 leaves the size to the reader.
    int message_queue_size = -1;
};

// A property value as the demo holds it. Signed integers of any width arrive as int64_t, unsigned
// ones (such as "m_steamID") as uint64_t, texts (such as "m_iszPlayerName") as std::string; kinds
// the analysis never reads (vectors, handles, ...) may arrive as std::monostate.
using PropertyValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, std::string>;

class Property {
public:
    virtual ~Property() = default;
    virtual PropertyValue value() const = 0;
    virtual void add_change_handler(std::function<void(const PropertyValue&)> handler) = 0;
};

class Entity {
public:
    virtual ~Entity() = default;
    virtual std::int64_t id() const = 0;
    // The property of this name ("m_iScore", "m_szClanTeamname", "m_iszPlayerName", "m_steamID",
    // ...), or null when the entity's class has none.
    virtual Property* property(std::string_view name) = 0;
};

class ServerClass {
public:
    virtual ~ServerClass() = default;
    virtual void add_entity_created_handler(std::function<void(Entity&)> handler) = 0;
};

class TeamState {
public:
    virtual ~TeamState() = default;
    // The team's entity (class CCSTeam, with "m_iScore" and "m_szClanTeamname"), or null while the
    // demo has not created it.
    virtual Entity* entity() = 0;
};

// One player of the game. The reader creates it and keeps entity_id and team current; the
// analysis may overwrite name and steam_id64.
struct Participant {
    std::int64_t entity_id = 0;  // the player's controller entity
    std::string name;
    std::uint64_t steam_id64 = 0;  // 0 when the demo gives none
    TeamState* team = nullptr;     // null when the player is in no team
};

class GameState {
public:
    virtual ~GameState() = default;
    virtual std::int64_t ingame_tick() const = 0;
    virtual bool is_warmup_period() const = 0;
    virtual TeamState& team_ct() = 0;
    virtual TeamState& team_t() = 0;
    // Every participant known so far, in the order in which the reader first saw them; the order
    // never changes between calls, so "the first participant with entity id N" is well defined.
    virtual std::vector<Participant*> participants() = 0;
};

// The weapon of a kill. type_name is the name of its equipment type, "World" for damage by the
// world.
struct Equipment {
    std::string type_name;
};

// Pointers are valid during the handler call; the participants for the reader's lifetime.
struct KillEvent {
    const Equipment* weapon = nullptr;
    Participant* victim = nullptr;
    Participant* killer = nullptr;
};

enum class ReadStatus {
    kComplete,   // the demo was read to its end
    kTruncated,  // the demo ended early; what was read so far is valid
    kFailed,     // any other failure; message says what went wrong
};

struct ReadResult {
    ReadStatus status = ReadStatus::kComplete;
    std::string message;  // empty when complete
};

class DemoReader {
public:
    virtual ~DemoReader() = default;

    virtual void add_data_tables_parsed_handler(std::function<void()> handler) = 0;
    virtual void add_match_start_handler(std::function<void()> handler) = 0;
    virtual void add_round_start_handler(std::function<void()> handler) = 0;
    virtual void add_team_side_switch_handler(std::function<void()> handler) = 0;
    virtual void add_freezetime_end_handler(std::function<void()> handler) = 0;
    virtual void add_round_end_handler(std::function<void()> handler) = 0;
    virtual void add_round_end_official_handler(std::function<void()> handler) = 0;
    virtual void add_kill_handler(std::function<void(const KillEvent&)> handler) = 0;

    virtual GameState& game_state() = 0;
    // The server class of this name (such as "CCSPlayerController"), or null when the demo has
    // none. Known once the data tables are parsed.
    virtual ServerClass* server_class(std::string_view name) = 0;

    // Blocks while the whole demo is parsed, calling the handlers along the way. Call it once.
    virtual ReadResult read_to_end() = 0;
};

// Creates a reader over a demo stream. It reads nothing yet: every failure, including a stream
// that is not a demo, is reported by read_to_end().
std::unique_ptr<DemoReader> open_demo_reader(std::istream& demo, const ReaderSettings& settings);

}  // namespace tickscribe::demo
