#pragma once

// The demo parser: frames, packets and their messages, string tables, send tables, server
// classes, entities and game events. It reports what it decodes to a listener, on the calling
// thread, in the order of the demo.
//
// A decoding failure inside a packet drops the rest of that packet and is counted; the
// parse goes on with the next frame (or stops, when entity failures are not tolerated).

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "demo/byte_buffer.h"
#include "demo/container.h"
#include "demo/entities.h"
#include "demo/game_events.h"
#include "demo/reader.h"
#include "demo/serializers.h"
#include "demo/string_tables.h"

namespace tickscribe::demo {

struct DemoHeader {
    std::string demo_file_stamp;
    std::int32_t network_protocol = 0;  // the game build
    std::string server_name;
    std::string client_name;
    std::string map_name;
    std::string game_directory;
    std::string demo_version_name;
    std::int32_t build_num = 0;
};

struct PlayerInfo {
    std::string name;
    std::uint64_t xuid = 0;
    std::int32_t user_id = -1;
    std::uint64_t steam_id = 0;
    bool fake_player = false;
    bool hltv = false;
};

struct ParseStats {
    std::uint64_t frames = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t entities_created = 0;
    std::uint64_t entity_updates = 0;
    std::uint64_t game_events = 0;
    std::uint64_t dropped_packets = 0;  // packets whose rest was dropped after a failure
    std::string first_failure;
    // "field X of type T read as ...", once per field name, for each field read by a decoder
    // chosen from its layout because its type has none.
    std::vector<std::string> guessed_fields;
};

class ParserListener {
public:
    virtual ~ParserListener() = default;
    virtual void on_data_tables_parsed() {}
    // After the entity's initial values are decoded and before its hooks see them.
    virtual void on_entity_created(EntityRecord&) {}
    // After an update of an existing entity decoded, with the field paths it set, before the
    // entity's hooks see the new values.
    virtual void on_entity_updated(EntityRecord&, std::span<const FieldPath> /*changed*/) {}
    // Before the entity is destroyed.
    virtual void on_entity_deleted(EntityRecord&) {}
    virtual void on_game_event(const GameEvent&) {}
    // A "userinfo" entry changed: the player in slot `slot`.
    virtual void on_player_info(std::uint32_t /*slot*/, const PlayerInfo&) {}
    // After all messages of one packet frame.
    virtual void on_packet_end() {}
};

inline constexpr std::int32_t kMaxEntities = 1 << 15;

class DemoParser {
public:
    DemoParser(std::istream& in, ParserListener& listener, EntityDecodeErrors entity_errors);
    ~DemoParser();

    // Blocks while the stream is read to its end.
    ReadResult read_to_end();

    const DemoHeader& header() const { return header_; }
    const ParseStats& stats() const { return stats_; }
    std::int64_t ingame_tick() const { return ingame_tick_; }

    ServerClassRecord* server_class(std::string_view name);
    EntityRecord* entity(std::int32_t index) {
        if (index < 0 || static_cast<std::size_t>(index) >= entities_.size()) return nullptr;
        return entities_[static_cast<std::size_t>(index)].get();
    }

private:
    Status handle_frame(Frame& frame);
    Status parse_header(Bytes payload);
    Status parse_send_tables(Bytes payload);
    Status parse_class_info(Bytes payload);
    Status parse_demo_string_tables(Bytes payload);
    // Decodes the packet's messages; a failure stops the packet.
    Status parse_packet(Bytes data);
    Status handle_message(std::uint32_t type, Bytes msg);
    Status create_string_table(Bytes msg);
    Status update_string_table(Bytes msg);
    Status string_table_changed(std::size_t table_index, const std::vector<std::uint32_t>& changed);
    Status packet_entities(Bytes msg);
    Status read_entity_fields(BitReader& r, EntityRecord& e);
    // The paths of the last read_entity_fields.
    std::span<const FieldPath> updated_paths() const { return {paths_.data(), path_count_}; }
    // Notes a field read by a guessed decoder; fails for a field that cannot be read.
    Status note_guessed(const Field& f);
    // The class's serializer, built on its first entity.
    Result<const Serializer*> class_serializer(ServerClassRecord& c);
    void delete_entity(std::int32_t index);
    void finish_data_tables();
    void record_failure(const std::string& message);

    DemoContainer container_;
    ParserListener& listener_;
    EntityDecodeErrors entity_errors_;
    DemoHeader header_;
    ParseStats stats_;
    std::int64_t ingame_tick_ = 0;

    SerializerSet serializers_;
    bool have_send_tables_ = false;
    bool have_class_info_ = false;
    bool data_tables_parsed_ = false;
    std::vector<std::unique_ptr<ServerClassRecord>> classes_;
    std::unordered_map<std::string_view, ServerClassRecord*> class_by_name_;  // into classes_
    std::unordered_map<std::int32_t, ServerClassRecord*> class_by_id_;
    std::int32_t max_classes_ = 0;
    unsigned class_id_bits_ = 0;

    std::vector<StringTable> tables_;
    // A class's baseline bytes and, once an entity of the class was made from them, their
    // decoded state.
    struct Baseline {
        std::string data;
        std::unique_ptr<FieldState> decoded;
    };
    std::unordered_map<std::int32_t, Baseline> baselines_;  // by class id
    std::vector<std::unique_ptr<EntityRecord>> entities_;
    bool had_full_entity_update_ = false;
    bool entity_failure_stops_ = false;

    GameEventCatalog events_;
    std::unordered_set<std::string> guessed_names_;

    // Reused buffers.
    ByteBuffer message_;
    std::vector<FieldPath> paths_;  // the entity update's paths are its first path_count_
    std::size_t path_count_ = 0;
    std::vector<std::uint32_t> changed_entries_;
};

}  // namespace tickscribe::demo
