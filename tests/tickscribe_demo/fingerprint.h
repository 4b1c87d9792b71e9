#pragma once

// A deep fingerprint of everything the parser decodes: every entity creation with its whole
// state, every update with the values it set, every deletion, game event and player info.

#include <cstdint>
#include <span>
#include <string>

#include "demo/parser.h"

namespace tickscribe::demo::testing {

// FNV-1a over everything the listener sees.
class Fingerprint final : public ParserListener {
public:
    std::uint64_t value() const { return hash_; }

    void on_entity_created(EntityRecord& e) override {
        add_tag('C');
        add(e.index());
        add(e.server_class().name);
        e.state().for_each([&](const FieldPath& fp, const FieldValue& v) { add(fp, v); });
    }
    void on_entity_updated(EntityRecord& e, std::span<const FieldPath> changed) override {
        add_tag('U');
        add(e.index());
        for (const FieldPath& fp : changed) {
            FieldValue v;
            e.state().get(fp, v);
            add(fp, v);
        }
    }
    void on_entity_deleted(EntityRecord& e) override {
        add_tag('D');
        add(e.index());
    }
    void on_game_event(const GameEvent& ev) override {
        add_tag('E');
        add(ev.name);
        for (const GameEventValue& k : ev.keys) {
            add(k.name);
            add(k.text);
            add(k.real);
            add(k.integer);
            add(k.flag);
            add(k.u64);
        }
    }
    void on_player_info(std::uint32_t slot, const PlayerInfo& p) override {
        add_tag('P');
        add(slot);
        add(p.name);
        add(p.xuid);
        add(p.steam_id);
    }

private:
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) hash_ = (hash_ ^ p[i]) * 0x100000001b3ull;
    }
    template <typename T>
    void add(const T& v) {
        bytes(&v, sizeof v);
    }
    void add(const std::string& s) {
        add(s.size());
        bytes(s.data(), s.size());
    }
    void add_tag(char c) { add(c); }
    void add(const FieldPath& fp, const FieldValue& v) {
        for (int i = 0; i <= fp.last; ++i) add(fp.path[i]);
        add(v.kind);
        switch (v.kind) {
            case ValueKind::kNone: break;
            case ValueKind::kBool: add(v.b); break;
            case ValueKind::kSigned: add(v.i); break;
            case ValueKind::kUnsigned: add(v.u); break;
            case ValueKind::kFloat: add(v.f); break;
            case ValueKind::kVector: bytes(v.v, sizeof(float) * v.count); break;
            case ValueKind::kString: add(v.s); break;
        }
    }

    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

}  // namespace tickscribe::demo::testing
