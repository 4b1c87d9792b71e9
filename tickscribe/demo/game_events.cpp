/*
 * Legacy game events are decoded in two stages. parse_list copies the descriptor list message and
 * indexes each descriptor's raw bytes by event id. decode finds an event's id, reads its
 * descriptor in full the first time that id is seen, and pairs each key value with the
 * descriptor's key name by position. Descriptor byte views point into list_, so a new list
 * replaces the copy and the index together. Descriptor and key counts are capped so that a large
 * input cannot grow memory without bound.
 */
#include "demo/game_events.h"

namespace tickscribe::demo {
namespace {

// At most 16384 descriptors in one list and 256 keys in one descriptor or event.
constexpr std::size_t kMaxDescriptors = 1u << 14;
constexpr std::size_t kMaxKeys = 256;

}  // namespace

// Linear search over the keys; when two keys share a name, the first one wins.
const GameEventValue* GameEvent::find(std::string_view key) const {
    for (const GameEventValue& v : keys)
        if (v.name == key) return &v;
    return nullptr;
}

std::int64_t GameEvent::integer(std::string_view key, std::int64_t fallback) const {
    const GameEventValue* v = find(key);
    return v ? v->integer : fallback;
}

std::string GameEvent::text(std::string_view key) const {
    const GameEventValue* v = find(key);
    return v ? v->text : std::string();
}

Status GameEventCatalog::parse_list(Bytes message) {
    // The old index is dropped before list_ is reassigned, because its byte views point into the
    // old copy and would dangle after the assign.
    by_id_.clear();
    list_.assign(message.data, message.data + message.size);
    ProtoReader r(list_.data(), list_.size());
    ProtoField pf;
    while (r.next(pf)) {
        if (pf.number != 1 || pf.type != WireType::kLength) continue;
        if (by_id_.size() >= kMaxDescriptors) return Failure{"too many game event descriptors"};
        // A descriptor without field 1 is filed under id -1. A repeated id overwrites the earlier
        // entry and drops any descriptor already read for it.
        std::int32_t id = -1;
        ProtoReader dr(pf.bytes);
        ProtoField df;
        while (dr.next(df)) {
            if (df.number == 1) id = df.as_int32();
        }
        if (dr.failed()) return Failure{"malformed game event descriptor"};
        // Only the bytes are stored; read stays null until decode first needs this id.
        by_id_[id] = RawDescriptor{pf.bytes, nullptr};
    }
    if (r.failed()) return Failure{"malformed game event list"};
    return Ok{};
}

Result<std::unique_ptr<GameEventCatalog::Descriptor>> GameEventCatalog::read_descriptor(Bytes bytes) {
    auto d = std::make_unique<Descriptor>();
    ProtoReader dr(bytes);
    ProtoField df;
    while (dr.next(df)) {
        if (df.number == 2) d->name = df.as_string();
        if (df.number == 3 && df.type == WireType::kLength) {
            if (d->keys.size() >= kMaxKeys) return Failure{"game event with too many keys"};
            // A key missing one of its fields keeps an empty name or type 0.
            std::pair<std::string, std::int32_t> key{"", 0};
            ProtoReader kr(df.bytes);
            ProtoField kf;
            while (kr.next(kf)) {
                if (kf.number == 1) key.second = kf.as_int32();
                if (kf.number == 2) key.first = kf.as_string();
            }
            if (kr.failed()) return Failure{"malformed game event key"};
            d->keys.push_back(std::move(key));
        }
    }
    return d;
}

Result<GameEvent> GameEventCatalog::decode(Bytes message) {
    GameEvent e;
    std::int32_t id = -1;
    // raw_keys_ is a member so that its capacity is reused from event to event. The views it holds
    // point into message and are good only during this call.
    std::vector<Bytes>& raw_keys = raw_keys_;
    raw_keys.clear();
    ProtoReader r(message);
    ProtoField pf;
    while (r.next(pf)) {
        if (pf.number == 1) e.name = pf.as_string();
        if (pf.number == 2) id = pf.as_int32();
        if (pf.number == 3 && pf.type == WireType::kLength) {
            if (raw_keys.size() >= kMaxKeys) return Failure{"game event with too many keys"};
            raw_keys.push_back(pf.bytes);
        }
    }
    if (r.failed()) return Failure{"malformed game event"};
    auto it = by_id_.find(id);
    // An event that arrives before any list, or whose id the list lacks, fails here.
    if (it == by_id_.end()) return Failure{"game event of unknown id " + std::to_string(id)};
    // When read_descriptor fails, read stays null, so each later event of that id fails again with
    // the same error.
    if (!it->second.read) {
        auto read = read_descriptor(it->second.bytes);
        if (!read) return Failure{read.error()};
        it->second.read = std::move(*read);
    }
    const Descriptor& d = *it->second.read;
    // The event's own name field is used when present; otherwise the descriptor's name is used.
    if (e.name.empty()) e.name = d.name;
    e.keys.reserve(raw_keys.size());
    for (std::size_t i = 0; i < raw_keys.size(); ++i) {
        GameEventValue v;
        // Values past the descriptor's key count keep an empty name, so find cannot reach them by
        // name.
        if (i < d.keys.size()) v.name = d.keys[i].first;
        ProtoReader kr(raw_keys[i]);
        ProtoField kf;
        while (kr.next(kf)) {
            // Fields 4 to 6 all go to integer through as_int32. Field 7 sets flag and also integer
            // as 1 or 0. Field 8 keeps the raw 64 bits in u64 and their signed reinterpretation in
            // integer; for example, 2^63 becomes -2^63.
            switch (kf.number) {
                case 1: v.type = kf.as_int32(); break;
                case 2: v.text = kf.as_string(); break;
                case 3: v.real = kf.as_float(); break;
                case 4:
                case 5:
                case 6: v.integer = kf.as_int32(); break;
                case 7:
                    v.flag = kf.as_bool();
                    v.integer = v.flag ? 1 : 0;
                    break;
                case 8:
                    v.u64 = kf.value;
                    v.integer = static_cast<std::int64_t>(kf.value);
                    break;
                default: break;
            }
        }
        if (kr.failed()) return Failure{"malformed game event key"};
        e.keys.push_back(std::move(v));
    }
    return e;
}

}  // namespace tickscribe::demo
