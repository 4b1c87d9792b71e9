#pragma once

// Entities: their decoded field state, their properties by name and the hooks on them.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "demo/field_value.h"
#include "demo/reader.h"
#include "demo/serializers.h"

namespace tickscribe::demo {

// Largest element index of a variable array or table that the reader stores.
inline constexpr std::int32_t kMaxVariableIndex = 1 << 14;

// The decoded values of one entity, nested as its serializer nests its fields. Copyable, so a
// decoded baseline can seed each new entity of its class.
//
// All nodes live in one vector of plain values, so a copy is one block copy (texts aside):
// node 0 is the root, and the children of a node (the fields of a table, the elements of an
// array) are a contiguous block of it. A block that outgrows its capacity moves to the end of
// the vector; the old block stays behind unused.
class FieldState {
public:
    // `fields` sizes the root for the serializer's fields.
    explicit FieldState(std::uint32_t fields = 0);
    // Copies keep room to grow, so the first updates of a new entity do not move the nodes.
    FieldState(const FieldState& o);
    FieldState& operator=(const FieldState& o);

    // Copies the value at fp into out; false when it is unset.
    bool get(const FieldPath& fp, FieldValue& out) const { return get_prefix(fp, fp.last, out); }
    // The value at the path's first last+1 elements.
    bool get_prefix(const FieldPath& fp, int last, FieldValue& out) const;
    // Stores v at fp. A value that is the length of a variable array or table also shortens
    // the array. Returns false for indices beyond the caps. `sibling`, here and below, says
    // the path has the same parent (same_parent) as the one of the store before.
    bool set(const FieldPath& fp, FieldValue&& v, bool table_length, bool sibling) {
        // Most values are numbers in a field of the class itself that was set before.
        if (fp.last == 0 && !table_length && v.kind != ValueKind::kString) {
            auto index = static_cast<std::uint32_t>(fp.path[0]);
            if (index < nodes_[0].children) {
                Node& node = nodes_[nodes_[0].first + index];
                copy_scalar(v, node);
                return true;
            }
        }
        return set_nested(fp, std::move(v), table_length, sibling);
    }
    // Decodes a number with d (a direct decoder) straight into its node at fp, when the data
    // holds enough bits for any number and the path's node can be found or made. False, with
    // nothing read, when the value needs decode and set instead.
    [[gnu::always_inline]] bool decode_number(const FieldPath& fp, const FieldDecoder& d, BitReader& r, bool sibling) {
        if (r.bits_left() < FieldDecoder::kMaxNumberBits) return false;
        std::uint32_t n;
        if (fp.last == 0) {
            auto index = static_cast<std::uint32_t>(fp.path[0]);
            if (index >= nodes_[0].children) return false;
            n = nodes_[0].first + index;
        } else if (sibling) {
            auto index = static_cast<std::uint32_t>(fp.path[fp.last]);
            if (index > static_cast<std::uint32_t>(kMaxVariableIndex)) return false;
            n = child(parent_, index);
        } else if (!find_or_make(fp, n, false)) {
            return false;
        }
        Node& node = nodes_[n];
        d.decode_number(r, node);
        return true;
    }
    // Starts loading the state's root, or the node of a field of the class itself, into the
    // cache: states of many entities are touched in turn, and each first touch would wait.
    void prefetch_root() const { __builtin_prefetch(nodes_.data(), 1); }
    void prefetch(const FieldPath& fp) const {
        auto index = static_cast<std::uint32_t>(fp.path[0]);
        if (fp.last == 0 && index < nodes_[0].children) {
            __builtin_prefetch(&nodes_[nodes_[0].first + index], 1);
        }
    }
    // Lays the blocks out again one after another, leaving out those that moved when they
    // grew, so that copies of this state copy only what is in use.
    void compact();
    // Calls fn with every set value and its path, depth first in path order.
    void for_each(const std::function<void(const FieldPath&, const FieldValue&)>& fn) const;

private:
    // Trivial, so that copies of the state are block copies; a value-initialised node (all
    // zeros) is an unset one with no children. Two fit in a cache line.
    struct Node {
        ValueKind kind;
        std::uint8_t count;   // floats of a vector
        std::uint32_t first;  // index of the first child
        union {
            bool b;
            std::int64_t i;
            std::uint64_t u;
            float f;
            float v[4];
            std::uint32_t text;  // index into texts_ of a text value
        };
        std::uint32_t children;  // children in use
        std::uint32_t capacity;
    };
    static_assert(std::is_trivial_v<Node> && sizeof(Node) == 32);
    // The index of child `index` of node n, growing its block as needed.
    std::uint32_t child(std::uint32_t n, std::uint32_t index) {
        Node& node = nodes_[n];
        if (index < node.children) return node.first + index;
        return grow(n, index);
    }
    bool set_nested(const FieldPath& fp, FieldValue&& v, bool table_length, bool sibling);
    // The node at fp, made with its parents as needed; false for indices beyond the caps.
    bool find_or_make(const FieldPath& fp, std::uint32_t& n, bool sibling) {
        // Most paths lead to a node that is there, through parents that are: found here.
        if (!sibling && fp.last >= 0) {
            std::uint32_t parent = 0;
            int i = 0;
            for (; i < fp.last; ++i) {
                const Node& node = nodes_[parent];
                auto index = static_cast<std::uint32_t>(fp.path[i]);
                if (index >= node.children) break;
                parent = node.first + index;
            }
            auto index = static_cast<std::uint32_t>(fp.path[fp.last]);
            if (i == fp.last && index < nodes_[parent].children) {
                parent_ = parent;
                n = nodes_[parent].first + index;
                return true;
            }
        }
        return make(fp, n, sibling);
    }
    // find_or_make's walk that makes the nodes.
    bool make(const FieldPath& fp, std::uint32_t& n, bool sibling);
    std::uint32_t grow(std::uint32_t n, std::uint32_t index);
    // Makes node n a text value. Out of line, so that setting a number keeps no text on the
    // stack.
    [[gnu::noinline]] void set_text(std::uint32_t n, std::string&& text);
    void load(const Node& node, FieldValue& out) const;
    // Values move member by member, in the widths they were written in: a wider copy right after
    // the decoder's narrow stores would stall on the store buffer.
    template <typename From, typename To>
    static void copy_scalar(const From& from, To& to) {
        switch (from.kind) {
            case ValueKind::kBool: to.b = from.b; break;
            case ValueKind::kSigned: to.i = from.i; break;
            case ValueKind::kUnsigned: to.u = from.u; break;
            case ValueKind::kFloat: to.f = from.f; break;
            case ValueKind::kVector:
                // All four, unused ones too: a copy without a loop.
                for (unsigned k = 0; k < 4; ++k) to.v[k] = from.v[k];
                break;
            case ValueKind::kNone:
            case ValueKind::kString: break;
        }
        to.kind = from.kind;
        to.count = from.count;
    }

    std::vector<Node> nodes_;
    std::vector<std::string> texts_;
    // The parent node of the last nested store. Only nested stores move blocks, and each sets
    // it anew, so it stays valid for the next sibling.
    std::uint32_t parent_ = 0;
};

// The property name of a field path ("m_pGameRules.m_bWarmupPeriod", "m_vecX.0003"), and the
// reverse. find_path fails for names the serializer does not have.
bool find_path(const Serializer& s, std::string_view name, FieldPath& out);

class EntityRecord;

class ServerClassRecord final : public ServerClass {
public:
    std::int32_t id = 0;
    std::string name;
    const Serializer* serializer = nullptr;
    std::vector<std::function<void(Entity&)>> created_handlers;

    void add_entity_created_handler(std::function<void(Entity&)> handler) override {
        created_handlers.push_back(std::move(handler));
    }
};

PropertyValue to_property_value(const FieldValue& v);

class EntityRecord final : public Entity {
public:
    EntityRecord(std::int32_t index, std::uint32_t serial, ServerClassRecord& cls)
        : index_(index),
          serial_(serial),
          class_(cls),
          state_(static_cast<std::uint32_t>(cls.serializer->fields.size())) {}
    // An entity that starts from its class's decoded baseline.
    EntityRecord(std::int32_t index, std::uint32_t serial, ServerClassRecord& cls, const FieldState& baseline)
        : index_(index), serial_(serial), class_(cls), state_(baseline) {}

    std::int64_t id() const override { return index_; }
    Property* property(std::string_view name) override;

    std::int32_t index() const { return index_; }
    std::uint32_t serial() const { return serial_; }
    ServerClassRecord& server_class() { return class_; }
    const Serializer& serializer() const { return *class_.serializer; }
    FieldState& state() { return state_; }

    // Internal hooks, called with the new value after an update changed it.
    using Hook = std::function<void(const FieldValue&)>;
    void add_hook(const FieldPath& fp, Hook hook);

    // Called by the decoder after each update with the field paths it set; runs the hooks whose
    // value changed. `initial` delivers every set value (after creation).
    void run_hooks(std::span<const FieldPath> changed, bool initial) {
        if (!hooks_.empty()) mark_and_run_hooks(changed, initial);
    }
    bool has_hooks() const { return !hooks_.empty(); }

private:
    // Most entities have no hooks: only those that do make the call.
    void mark_and_run_hooks(std::span<const FieldPath> changed, bool initial);

    struct HookSlot {
        FieldPath fp;
        Hook hook;
        FieldValue last;
        bool delivered = false;
        bool pending = false;
    };
    class PropertyRecord;

    std::int32_t index_;
    std::uint32_t serial_;
    ServerClassRecord& class_;
    FieldState state_;
    std::vector<HookSlot> hooks_;
    std::unordered_map<std::string, std::unique_ptr<Property>> properties_;
};

}  // namespace tickscribe::demo
