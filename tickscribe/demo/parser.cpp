/*
 * This code reads a demo stream frame by frame and turns it into listener callbacks. read_to_end
 * pulls frames from the container. The header, send tables, class info and string table snapshots
 * are parsed directly, and each packet frame is split into messages, of which only the types in
 * is_read are decoded. Send tables and class info must both arrive before entities can be decoded;
 * finish_data_tables then fixes the class id width and notifies the listener once. A failed packet
 * is counted and skipped. A failure in the header, tables or class info ends the read, and an
 * entity failure ends it only under kStopReading.
 */
#include "demo/parser.h"

#include <algorithm>
#include <cmath>

#include "demo/snappy_codec.h"

namespace tickscribe::demo {
namespace {

// Message type ids as read by read_ubitvar from the packet bit stream.
enum MessageType : std::uint32_t {
    kNetTick = 4,
    kSvcServerInfo = 40,
    kSvcCreateStringTable = 44,
    kSvcUpdateStringTable = 45,
    kSvcClearAllStringTables = 51,
    kSvcPacketEntities = 55,
    kGameEventList = 205,
    kGameEvent = 207,
};

// The messages the parser reads; the others are skipped without copying them out.
constexpr bool is_read(std::uint32_t type) {
    switch (type) {
        case kNetTick:
        case kSvcServerInfo:
        case kSvcCreateStringTable:
        case kSvcUpdateStringTable:
        case kSvcClearAllStringTables:
        case kSvcPacketEntities:
        case kGameEventList:
        case kGameEvent: return true;
        default: return false;
    }
}

// The frames whose payload the parser reads.
bool is_read_frame(DemoCommand command) {
    switch (command) {
        case DemoCommand::kFileHeader:
        case DemoCommand::kSendTables:
        case DemoCommand::kClassInfo:
        case DemoCommand::kStringTables:
        case DemoCommand::kPacket:
        case DemoCommand::kSignonPacket: return true;
        default: return false;
    }
}

// The string tables the parser interprets; the changes of the others are decoded past.
bool is_read_table(std::string_view name) { return name == "instancebaseline" || name == "userinfo"; }

// 16384 classes at most; a decompressed string table may reach 32 MiB.
constexpr std::size_t kMaxClasses = 1u << 14;
constexpr std::size_t kMaxStringTableBytes = 32u << 20;

// The payload field of a message holding one length-delimited field of interest.
Bytes find_bytes(Bytes message, std::uint32_t number, bool& ok) {
    // When the field repeats, the last occurrence wins. An absent field gives empty Bytes with ok
    // still true.
    ProtoReader r(message);
    ProtoField f;
    Bytes out;
    while (r.next(f)) {
        if (f.number == number && f.type == WireType::kLength) out = f.bytes;
    }
    ok = !r.failed();
    return out;
}

Result<PlayerInfo> parse_player_info(const std::string& value) {
    PlayerInfo p;
    // A userinfo value is itself a protobuf message; fields 2 and 4 are kept as their raw 64-bit
    // varints.
    ProtoReader r(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    ProtoField f;
    while (r.next(f)) {
        switch (f.number) {
            case 1: p.name = f.as_string(); break;
            case 2: p.xuid = f.value; break;
            case 3: p.user_id = f.as_int32(); break;
            case 4: p.steam_id = f.value; break;
            case 5: p.fake_player = f.as_bool(); break;
            case 6: p.hltv = f.as_bool(); break;
            default: break;
        }
    }
    if (r.failed()) return Failure{"malformed player info"};
    return p;
}

}  // namespace

// is_read_frame goes to the container, which uses it to pick the frames whose payloads are read.
DemoParser::DemoParser(std::istream& in, ParserListener& listener, EntityDecodeErrors entity_errors)
    : container_(in, is_read_frame), listener_(listener), entity_errors_(entity_errors) {}

DemoParser::~DemoParser() = default;

ServerClassRecord* DemoParser::server_class(std::string_view name) {
    auto it = class_by_name_.find(name);
    return it == class_by_name_.end() ? nullptr : it->second;
}

// Only the first message is kept; later failures only raise the count.
void DemoParser::record_failure(const std::string& message) {
    ++stats_.dropped_packets;
    if (stats_.first_failure.empty()) stats_.first_failure = message;
}

ReadResult DemoParser::read_to_end() {
    if (auto s = container_.read_preamble(); !s) {
        // A preamble error whose text contains kTruncatedText is reported as truncation rather
        // than failure.
        bool truncated = s.error().find(kTruncatedText) != std::string::npos;
        return {truncated ? ReadStatus::kTruncated : ReadStatus::kFailed, s.error()};
    }
    Frame frame;
    while (true) {
        FrameStatus fs = container_.next_frame(frame);
        // The byte count is updated before any return, so it is current even when the read ends in
        // an error.
        stats_.bytes = container_.bytes_read();
        if (fs == FrameStatus::kEnd) return {ReadStatus::kComplete, ""};
        if (fs == FrameStatus::kTruncated) return {ReadStatus::kTruncated, container_.error()};
        if (fs == FrameStatus::kCorrupt) return {ReadStatus::kFailed, container_.error()};
        ++stats_.frames;
        if (auto s = handle_frame(frame); !s) return {ReadStatus::kFailed, s.error()};
        // packet_entities sets this only under kStopReading. The packet's error was already
        // recorded by record_failure, and handle_frame still returned Ok, so the read has to end
        // here.
        if (entity_failure_stops_) {
            return {ReadStatus::kFailed, "entity decoding failed: " + stats_.first_failure};
        }
        // A stop frame ends the read as complete even if bytes remain.
        if (frame.command == DemoCommand::kStop) return {ReadStatus::kComplete, ""};
    }
}

Status DemoParser::handle_frame(Frame& frame) {
    Bytes payload{frame.payload.data(), frame.payload.size()};
    switch (frame.command) {
        case DemoCommand::kFileHeader: return parse_header(payload);
        case DemoCommand::kSendTables: return parse_send_tables(payload);
        case DemoCommand::kClassInfo: return parse_class_info(payload);
        case DemoCommand::kStringTables: return parse_demo_string_tables(payload);
        case DemoCommand::kPacket:
        case DemoCommand::kSignonPacket: {
            bool ok = false;
            // Field 3 of a packet frame holds the message bit stream.
            Bytes data = find_bytes(payload, 3, ok);
            ++stats_.packets;
            if (!ok) {
                record_failure("malformed packet frame");
            } else if (auto s = parse_packet(data); !s) {
                record_failure(s.error());
            }
            // Called after failed packets too, so that events queued by the packet's successful
            // part are still dispatched.
            listener_.on_packet_end();
            return Ok{};
        }
        case DemoCommand::kFullPacket:
            // Full packets repeat the state for seeking; the delta stream already carries it.
            return Ok{};
        default: return Ok{};
    }
}

Status DemoParser::parse_header(Bytes payload) {
    ProtoReader r(payload);
    ProtoField f;
    while (r.next(f)) {
        switch (f.number) {
            case 1: header_.demo_file_stamp = f.as_string(); break;
            case 2: header_.network_protocol = f.as_int32(); break;
            case 3: header_.server_name = f.as_string(); break;
            case 4: header_.client_name = f.as_string(); break;
            case 5: header_.map_name = f.as_string(); break;
            case 6: header_.game_directory = f.as_string(); break;
            case 11: header_.demo_version_name = f.as_string(); break;
            case 13: header_.build_num = f.as_int32(); break;
            default: break;
        }
    }
    if (r.failed()) return Failure{"malformed demo file header"};
    return Ok{};
}

Status DemoParser::parse_send_tables(Bytes payload) {
    // Only the first send tables frame is used; later ones are ignored.
    if (have_send_tables_) return Ok{};
    bool ok = false;
    Bytes data = find_bytes(payload, 1, ok);
    if (!ok) return Failure{"malformed send tables"};
    ProtoReader r(data);
    std::uint64_t size = 0;
    // The payload is a varint byte count followed by that many bytes of serializer data.
    if (!r.varint(size) || size > data.size) return Failure{"malformed send tables"};
    std::size_t header = data.size;
    {
        // The length prefix's own size.
        std::size_t n = 1;
        // The varint prefix takes one byte for each 7 bits. Example: size 300 needs two bytes, so
        // the serializer data starts at offset 2.
        for (std::uint64_t v = size; v >= 0x80; v >>= 7) ++n;
        header = n;
    }
    // The bound is checked against what follows the prefix, not the whole field.
    if (size > data.size - header) return Failure{"malformed send tables"};
    if (auto s = serializers_.parse({data.data + header, static_cast<std::size_t>(size)}); !s) {
        return Failure{"send tables: " + s.error()};
    }
    have_send_tables_ = true;
    finish_data_tables();
    return Ok{};
}

Status DemoParser::parse_class_info(Bytes payload) {
    // As with send tables, only the first class info frame is used.
    if (have_class_info_) return Ok{};
    ProtoReader r(payload);
    ProtoField f;
    while (r.next(f)) {
        if (f.number != 1 || f.type != WireType::kLength) continue;
        if (classes_.size() >= kMaxClasses) return Failure{"too many server classes"};
        auto c = std::make_unique<ServerClassRecord>();
        ProtoReader cr(f.bytes);
        ProtoField cf;
        while (cr.next(cf)) {
            if (cf.number == 1) c->id = cf.as_int32();
            if (cf.number == 2) c->name = cf.as_string();
        }
        if (cr.failed()) return Failure{"malformed class info"};
        // A duplicate id or name replaces the map entry; the earlier record stays owned by
        // classes_.
        class_by_id_[c->id] = c.get();
        class_by_name_[c->name] = c.get();
        classes_.push_back(std::move(c));
    }
    if (r.failed()) return Failure{"malformed class info"};
    have_class_info_ = true;
    finish_data_tables();
    return Ok{};
}

void DemoParser::finish_data_tables() {
    if (!have_send_tables_ || !have_class_info_ || data_tables_parsed_) return;
    // When no server info gave a class count, the number of classes read is used.
    if (max_classes_ <= 0) max_classes_ = static_cast<std::int32_t>(classes_.size());
    // Class id width is floor(log2(max)) + 1 bits. Examples: 300 gives 9, 256 gives 9, 255 gives
    // 8, and 1 or no classes give 1.
    class_id_bits_ = max_classes_ > 0 ? static_cast<unsigned>(std::log2(static_cast<double>(max_classes_))) + 1 : 1;
    data_tables_parsed_ = true;
    // data_tables_parsed_ is already true when the listener runs, and this is reached only once.
    listener_.on_data_tables_parsed();
}

Status DemoParser::parse_demo_string_tables(Bytes payload) {
    ProtoReader r(payload);
    ProtoField f;
    while (r.next(f)) {
        if (f.number != 1 || f.type != WireType::kLength) continue;
        std::string name;
        ProtoReader nr(f.bytes);
        ProtoField tf;
        while (nr.next(tf)) {
            if (tf.number == 1) name = tf.as_string();
        }
        if (nr.failed()) return Failure{"malformed string table snapshot"};
        // Snapshot tables are matched by name against the tables created by packets; names with no
        // table are skipped.
        auto table = std::find_if(tables_.begin(), tables_.end(), [&](const StringTable& t) { return t.name == name; });
        // Only the entries of a table the parser keeps are read.
        if (table == tables_.end() || !table->keep_entries) continue;
        std::vector<StringTableEntry> items;
        // A second pass over the same bytes, now that the table is known to be kept.
        ProtoReader tr(f.bytes);
        while (tr.next(tf)) {
            if (tf.number == 2 && tf.type == WireType::kLength) {
                if (items.size() >= kMaxStringTableEntries) {
                    return Failure{"string table snapshot too large"};
                }
                StringTableEntry e;
                ProtoReader ir(tf.bytes);
                ProtoField itf;
                while (ir.next(itf)) {
                    if (itf.number == 1) e.key = itf.as_string();
                    if (itf.number == 2) e.value = itf.as_string();
                }
                if (ir.failed()) return Failure{"malformed string table snapshot"};
                items.push_back(std::move(e));
            }
        }
        std::vector<std::uint32_t> changed;
        // Every entry counts as changed, so baselines and player info are read again from the
        // snapshot.
        for (std::size_t i = 0; i < items.size(); ++i) changed.push_back(static_cast<std::uint32_t>(i));
        // The snapshot replaces the table's whole entry list.
        table->entries = std::move(items);
        auto index = static_cast<std::size_t>(table - tables_.begin());
        if (auto s = string_table_changed(index, changed); !s) return s;
    }
    if (r.failed()) return Failure{"malformed string table snapshot"};
    return Ok{};
}

Status DemoParser::parse_packet(Bytes data) {
    BitReader r(data.data, data.size);
    // Fewer than 8 bits left are treated as padding.
    while (r.bits_left() >= 8) {
        std::uint32_t type = r.read_ubitvar();
        std::uint32_t size = r.read_varuint32();
        // overflowed catches a type or size read past the end. The size is checked in whole bytes
        // of the bits left.
        if (r.overflowed() || size > r.bits_left() / 8) {
            return Failure{"packet message past the end of its packet"};
        }
        if (!is_read(type)) {
            // Unread message types are skipped without being copied.
            r.skip_bits(std::size_t{size} * 8);
            continue;
        }
        // message_ is reused for each message, so the Bytes passed on are valid only until the
        // next message is read.
        message_.resize(size);
        r.read_bytes(message_.data(), size);
        if (auto s = handle_message(type, {message_.data(), message_.size()}); !s) return s;
    }
    return Ok{};
}

Status DemoParser::handle_message(std::uint32_t type, Bytes msg) {
    switch (type) {
        case kNetTick: {
            ProtoReader r(msg);
            ProtoField f;
            // The tick is field 1; the timings after it are not read.
            while (r.next(f) && f.number <= 1) {
                if (f.number == 1) ingame_tick_ = f.as_uint32();
            }
            if (r.failed()) return Failure{"malformed tick message"};
            return Ok{};
        }
        case kSvcServerInfo: {
            ProtoReader r(msg);
            ProtoField f;
            while (r.next(f)) {
                // The class count is range-checked here because it sets the class id width used by
                // every later entity creation.
                if (f.number == 11) max_classes_ = f.as_int32();
            }
            if (r.failed()) return Failure{"malformed server info"};
            if (max_classes_ < 0 || static_cast<std::size_t>(max_classes_) > kMaxClasses) {
                return Failure{"server info with an impossible class count"};
            }
            return Ok{};
        }
        case kSvcCreateStringTable: return create_string_table(msg);
        case kSvcUpdateStringTable: return update_string_table(msg);
        // Dropping all tables also resets the positions that later update messages use as table
        // ids.
        case kSvcClearAllStringTables: tables_.clear(); return Ok{};
        case kSvcPacketEntities: return packet_entities(msg);
        // A new list replaces every known descriptor.
        case kGameEventList: return events_.parse_list(msg);
        case kGameEvent: {
            auto e = events_.decode(msg);
            // A failed decode fails the whole packet, and the packet's remaining messages are not
            // read.
            if (!e) return Failure{e.error()};
            ++stats_.game_events;
            listener_.on_game_event(*e);
            return Ok{};
        }
        default: return Ok{};
    }
}

Status DemoParser::create_string_table(Bytes msg) {
    StringTable t;
    std::uint32_t num_entries = 0;
    Bytes data;
    bool compressed = false;
    std::int32_t size_bits = 0;
    ProtoReader r(msg);
    ProtoField f;
    while (r.next(f)) {
        switch (f.number) {
            case 1: t.name = f.as_string(); break;
            case 2: num_entries = f.as_uint32(); break;
            case 3: t.user_data_fixed_size = f.as_bool(); break;
            case 5: size_bits = f.as_int32(); break;
            case 6: t.flags = f.as_int32(); break;
            case 7: data = f.bytes; break;
            case 9: compressed = f.as_bool(); break;
            case 10: t.varint_bit_counts = f.as_bool(); break;
            default: break;
        }
    }
    if (r.failed()) return Failure{"malformed string table creation"};
    t.keep_entries = is_read_table(t.name);
    // The declared user data size must lie from 0 to 2^23 bits.
    if (size_bits < 0 || size_bits > (1 << 23)) return Failure{"bad string table value size"};
    t.user_data_size_bits = static_cast<std::uint32_t>(size_bits);
    if (tables_.size() >= kMaxStringTables) return Failure{"too many string tables"};
    ByteBuffer decompressed;
    if (compressed) {
        // Output is capped at kMaxStringTableBytes. data then points into decompressed, which
        // lives until this function returns.
        if (!snappy_decompress(data.data, data.size, kMaxStringTableBytes, decompressed)) {
            return Failure{"corrupt compressed string table"};
        }
        data = {decompressed.data(), decompressed.size()};
    }
    // The table is added before its changes are applied, so its index is its position. It stays in
    // place even if applying the changes fails.
    tables_.push_back(std::move(t));
    std::size_t index = tables_.size() - 1;
    // The listener-side handling runs on changed_entries_ before the apply status is returned, and
    // a failure from that handling is returned first.
    auto s = apply_string_table_changes(tables_[index], data, num_entries, changed_entries_);
    if (auto n = string_table_changed(index, changed_entries_); !n) return n;
    return s;
}

Status DemoParser::update_string_table(Bytes msg) {
    std::int32_t id = -1;
    std::uint32_t num_entries = 0;
    Bytes data;
    ProtoReader r(msg);
    ProtoField f;
    while (r.next(f)) {
        if (f.number == 1) id = f.as_int32();
        if (f.number == 2) num_entries = f.as_uint32();
        if (f.number == 3) data = f.bytes;
    }
    if (r.failed()) return Failure{"malformed string table update"};
    // The id is a position in tables_.
    if (id < 0 || static_cast<std::size_t>(id) >= tables_.size()) {
        return Failure{"update of an unknown string table"};
    }
    auto index = static_cast<std::size_t>(id);
    auto s = apply_string_table_changes(tables_[index], data, num_entries, changed_entries_);
    if (auto n = string_table_changed(index, changed_entries_); !n) return n;
    return s;
}

Status DemoParser::string_table_changed(std::size_t table_index, const std::vector<std::uint32_t>& changed) {
    const StringTable& t = tables_[table_index];
    if (t.name == "instancebaseline") {
        for (std::uint32_t i : changed) {
            const StringTableEntry& e = t.entries[i];
            std::int32_t class_id = 0;
            // Keys of 1 to 8 digits are read as class ids; capping the length keeps class_id
            // within int32. Example: "42" gives class 42, while "4a" or an empty key is skipped.
            bool numeric = !e.key.empty() && e.key.size() < 9;
            for (char c : e.key) {
                if (c < '0' || c > '9')
                    numeric = false;
                else
                    class_id = class_id * 10 + (c - '0');
            }
            // Replaces the baseline and drops any decoded copy, so the next entity of that class
            // decodes the new data.
            if (numeric) baselines_[class_id] = Baseline{e.value, nullptr};
        }
    } else if (t.name == "userinfo") {
        for (std::uint32_t i : changed) {
            const StringTableEntry& e = t.entries[i];
            // Entries with an empty value are skipped.
            if (e.value.empty()) continue;
            auto info = parse_player_info(e.value);
            if (!info) return Failure{info.error()};
            // The entry index is passed on as the player slot.
            listener_.on_player_info(i, *info);
        }
    }
    return Ok{};
}

Status DemoParser::read_entity_fields(BitReader& r, EntityRecord& e) {
    FieldState& state = e.state();
    state.prefetch_root();  // while the paths are read
    if (!read_field_paths(r, paths_, path_count_)) return Failure{"malformed field paths"};
    PathDecoders decoders(e.serializer());
    FieldValue v;  // reused: decoding sets every part a value of its kind uses
    // The stores below may alias the vector's members: read them once.
    const FieldPath* paths = paths_.data();
    const std::size_t count = path_count_;
    constexpr std::size_t kPrefetchAhead = 4;
    // Prefetching then runs four paths ahead of decoding.
    for (std::size_t i = 0; i < std::min(kPrefetchAhead, count); ++i) state.prefetch(paths[i]);
    for (std::size_t i = 0; i < count; ++i) {
        const FieldPath& fp = paths[i];
        if (i + kPrefetchAhead < count) state.prefetch(paths[i + kPrefetchAhead]);
        // Tells the lookup and the store that this path shares its parent with the one before.
        bool sibling = i > 0 && same_parent(fp, paths[i - 1]);
        bool table_length = false;
        const FieldDecoder* d = decoders.find(fp, state, table_length, sibling);
        if (!d) {
            std::string path;
            // Builds the path as indices joined by "/" for the error text, e.g. "3/0/12".
            for (int k = 0; k <= fp.last; ++k) path += (k ? "/" : "") + std::to_string(fp.path[k]);
            return Failure{"field path " + path + " outside class " + e.server_class().name};
        }
        // When decode_number returns false, the field falls through to the general decode below.
        if (d->direct && state.decode_number(fp, *d, r, sibling)) continue;
        // A field whose decoder was guessed is rejected or noted before it is decoded.
        if (d->guessed) [[unlikely]] {
            if (auto g = note_guessed(*d->guessed); !g) return g;
        }
        // Reset because only vector decoders set count.
        v.count = 0;
        d->decode(r, v);
        if (r.overflowed()) return Failure{"entity data past the end"};
        if (!state.set(fp, std::move(v), table_length, sibling)) {
            return Failure{"entity field index out of range"};
        }
    }
    return Ok{};
}

Status DemoParser::note_guessed(const Field& f) {
    // Non-empty unreadable text fails the entity with that reason.
    if (!f.unreadable.empty()) {
        return Failure{"field " + std::string(f.name) + " of type " + std::string(f.type) +
                       " cannot be read: " + f.unreadable};
    }
    // Each guessed field name is listed once in the stats, however often it is decoded.
    if (guessed_names_.emplace(f.name).second) {
        stats_.guessed_fields.push_back("field " + std::string(f.name) + " of type " + std::string(f.type) +
                                        " read as " + f.decoder.describe());
    }
    return Ok{};
}

Result<const Serializer*> DemoParser::class_serializer(ServerClassRecord& c) {
    // A found serializer is cached on the class; a failed lookup is not cached and is tried again
    // next time.
    if (c.serializer) return c.serializer;
    auto s = serializers_.find(c.name);
    if (s) c.serializer = *s;
    return s;
}

void DemoParser::delete_entity(std::int32_t index) {
    // Out of range or empty slots are a no-op; a negative index converts to a huge size and also
    // returns here.
    if (static_cast<std::size_t>(index) >= entities_.size()) return;
    auto& slot = entities_[static_cast<std::size_t>(index)];
    if (!slot) return;
    listener_.on_entity_deleted(*slot);
    slot.reset();
}

Status DemoParser::packet_entities(Bytes msg) {
    std::int32_t updates = 0;
    bool is_delta = false;
    Bytes data;
    ProtoReader pr(msg);
    ProtoField f;
    // Fields come in number order: the ten or so after the entity data (7) are not read.
    while (pr.next(f) && f.number <= 7) {
        if (f.number == 2) updates = f.as_int32();
        if (f.number == 3) is_delta = f.as_bool();
        if (f.number == 7) data = f.bytes;
    }
    if (pr.failed()) return Failure{"malformed packet entities"};
    if (!data_tables_parsed_) return Failure{"entities before the send tables"};
    // Only the first full update is applied; later full updates restate what the deltas already
    // built and are skipped.
    if (!is_delta) {
        if (had_full_entity_update_) return Ok{};
        had_full_entity_update_ = true;
    }
    // The update count must lie from 0 to kMaxEntities.
    if (updates < 0 || updates > kMaxEntities) return Failure{"bad entity update count"};

    // Under kStopReading a failure also ends read_to_end; otherwise only this packet is dropped.
    auto fail = [&](std::string message) -> Status {
        if (entity_errors_ == EntityDecodeErrors::kStopReading) entity_failure_stops_ = true;
        return Failure{std::move(message)};
    };

    BitReader r(data.data, data.size);
    std::int64_t index = -1;
    for (std::int32_t u = 0; u < updates; ++u) {
        // Indices are delta-coded: each update adds the value read plus 1. Example: reads of 0, 0
        // and 5 give entities 0, 1 and 7.
        index += static_cast<std::int64_t>(r.read_ubitvar()) + 1;
        if (index >= kMaxEntities) return fail("entity index out of range");
        // cmd 2 creates, 0 updates, 3 deletes, and 1 does nothing.
        std::uint32_t cmd = r.read_bits(2);
        if (r.overflowed()) return fail("entity data past the end");
        auto i = static_cast<std::int32_t>(index);
        if ((cmd & 1) == 0) {
            if (cmd & 2) {
                auto class_id = static_cast<std::int32_t>(r.read_bits(class_id_bits_));
                std::uint32_t serial = r.read_bits(17);
                // The value after the serial is read and discarded.
                r.read_varuint32();
                auto it = class_by_id_.find(class_id);
                if (it == class_by_id_.end()) {
                    return fail("entity of unknown class " + std::to_string(class_id));
                }
                if (auto cs = class_serializer(*it->second); !cs) {
                    return fail("entity of class " + it->second->name + ": " + cs.error());
                }
                // Any entity already at this index is deleted first, with the listener told.
                delete_entity(i);
                // The baseline decodes alike for every entity of the class: decode it once.
                auto base = baselines_.find(class_id);
                Baseline* b = base != baselines_.end() ? &base->second : nullptr;
                std::unique_ptr<EntityRecord> e;
                // A decoded baseline seeds the new entity's state directly.
                if (b && b->decoded) {
                    e = std::make_unique<EntityRecord>(i, serial, *it->second, *b->decoded);
                } else {
                    e = std::make_unique<EntityRecord>(i, serial, *it->second);
                }
                // The first entity of a class that has a baseline decodes that baseline into
                // itself. Its state is then copied and compacted as the class's decoded baseline.
                if (b && !b->decoded) {
                    BitReader br(reinterpret_cast<const std::uint8_t*>(b->data.data()), b->data.size());
                    if (auto s = read_entity_fields(br, *e); !s) {
                        return fail("baseline of " + it->second->name + ": " + s.error());
                    }
                    b->decoded = std::make_unique<FieldState>(e->state());
                    b->decoded->compact();
                }
                // The creation's own fields are then read on top of the baseline.
                if (auto s = read_entity_fields(r, *e); !s) return fail(s.error());
                EntityRecord& ref = *e;
                // The slots grow to the highest index in use.
                if (static_cast<std::size_t>(i) >= entities_.size()) {
                    entities_.resize(static_cast<std::size_t>(i) + 1);
                }
                entities_[static_cast<std::size_t>(i)] = std::move(e);
                ++stats_.entities_created;
                // The listener runs before the class's created handlers, so the MatchState hooks
                // are installed first.
                listener_.on_entity_created(ref);
                auto& handlers = ref.server_class().created_handlers;
                for (std::size_t h = 0; h < handlers.size(); ++h) {
                    auto handler = handlers[h];  // a handler may add handlers
                    handler(ref);
                }
                // Hooks run last, flagged as a creation, so hooks added by the listener or by the
                // handlers also see the initial values.
                ref.run_hooks(updated_paths(), true);
            } else {
                EntityRecord* e = entity(i);
                if (!e) return fail("update of a missing entity " + std::to_string(i));
                if (auto s = read_entity_fields(r, *e); !s) return fail(s.error());
                ++stats_.entity_updates;
                // The listener sees the updated paths before the entity's hooks run.
                listener_.on_entity_updated(*e, updated_paths());
                e->run_hooks(updated_paths(), false);
            }
        } else if (cmd & 2) {
            // cmd 3 deletes the entity; deleting an empty slot is a no-op.
            delete_entity(i);
        }
    }
    return Ok{};
}

}  // namespace tickscribe::demo
