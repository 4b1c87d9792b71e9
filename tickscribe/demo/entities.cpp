/*
 * Stores an entity's decoded fields as a tree of Nodes packed in one vector, rooted at node 0.
 * Each node's children form a contiguous block starting at first, with capacity slots reserved and
 * children of them in use. Strings live apart in texts_ and are indexed by node.text. grow moves a
 * full block to the vector's end, and compact later rewrites the tree breadth first without the
 * abandoned blocks. find_path turns a dotted name into a field path, over which EntityRecord hands
 * out Property objects and runs change hooks.
 */
#include "demo/entities.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tickscribe::demo {

// The root's block of fields slots starts right after it, so a serializer with 3 fields starts
// with 4 nodes.
FieldState::FieldState(std::uint32_t fields) : nodes_(1 + fields) {
    nodes_[0].first = 1;
    nodes_[0].capacity = fields;
}

FieldState::FieldState(const FieldState& o) { *this = o; }

FieldState& FieldState::operator=(const FieldState& o) {
    if (this == &o) return *this;
    nodes_.clear();
    // Half again the source's size is reserved, so the copy can append a few moved blocks before
    // it reallocates.
    nodes_.reserve(o.nodes_.size() + o.nodes_.size() / 2);
    nodes_.insert(nodes_.end(), o.nodes_.begin(), o.nodes_.end());
    texts_ = o.texts_;
    return *this;
}

void FieldState::load(const Node& node, FieldValue& out) const {
    copy_scalar(node, out);
    if (node.kind == ValueKind::kString) {
        out.s = texts_[node.text];
    } else {
        out.s.clear();
    }
}

// Fails on any index beyond a node's children in use, and on a reached node that was never given a
// value.
bool FieldState::get_prefix(const FieldPath& fp, int last, FieldValue& out) const {
    if (last < 0) return false;
    std::uint32_t n = 0;
    for (int i = 0; i <= last; ++i) {
        const Node& node = nodes_[n];
        std::int32_t index = fp.path[i];
        if (index < 0 || static_cast<std::uint32_t>(index) >= node.children) return false;
        n = node.first + static_cast<std::uint32_t>(index);
    }
    if (nodes_[n].kind == ValueKind::kNone) return false;
    load(nodes_[n], out);
    return true;
}

std::uint32_t FieldState::grow(std::uint32_t n, std::uint32_t index) {
    Node* node = &nodes_[n];
    // A full block is never grown in place. A larger one is appended and the used children are
    // copied into it, leaving the old slots dead until compact. For example, capacity 3 and index
    // 5 give max(6, 6, 4) = 6.
    if (index >= node->capacity) {
        std::uint32_t capacity = std::max({index + 1, node->capacity * 2, 4u});
        auto first = static_cast<std::uint32_t>(nodes_.size());
        nodes_.resize(nodes_.size() + capacity);
        // The resize may reallocate nodes_, so the pointer is taken again.
        node = &nodes_[n];
        std::memcpy(&nodes_[first], &nodes_[node->first], sizeof(Node) * node->children);
        node->first = first;
        node->capacity = capacity;
    }
    node->children = index + 1;
    // Callers hold indices rather than references, since a later resize may reallocate nodes_.
    return node->first + index;
}

bool FieldState::make(const FieldPath& fp, std::uint32_t& n, bool sibling) {
    int last = fp.last;
    if (last < 0) return false;
    // With sibling set, the parent from the previous call is reused and only the last index is
    // resolved. The path must therefore share every earlier index with that call's path.
    if (!sibling) {
        parent_ = 0;
        for (int i = 0; i < last; ++i) {
            std::int32_t index = fp.path[i];
            // Indices past kMaxVariableIndex are refused, so a bad path cannot make grow allocate
            // without bound.
            if (index < 0 || index > kMaxVariableIndex) return false;
            parent_ = child(parent_, static_cast<std::uint32_t>(index));
        }
    }
    std::int32_t index = fp.path[last];
    if (index < 0 || index > kMaxVariableIndex) return false;
    n = child(parent_, static_cast<std::uint32_t>(index));
    return true;
}

bool FieldState::set_nested(const FieldPath& fp, FieldValue&& v, bool table_length, bool sibling) {
    std::uint32_t n;
    if (!find_or_make(fp, n, sibling)) return false;
    Node& node = nodes_[n];
    // A length below the current children shrinks the array: length 2 over 5 children clears slots
    // 2, 3 and 4 and sets children to 2.
    if (table_length && v.kind == ValueKind::kUnsigned && v.u < node.children) {
        // Dropped elements come back empty when the array grows again.
        for (auto i = static_cast<std::uint32_t>(v.u); i < node.children; ++i) {
            nodes_[node.first + i] = Node{};
        }
        node.children = static_cast<std::uint32_t>(v.u);
    }
    if (v.kind == ValueKind::kString) [[unlikely]] {
        set_text(n, std::move(v.s));
    } else {
        copy_scalar(v, node);
    }
    return true;
}

void FieldState::set_text(std::uint32_t n, std::string&& text) {
    Node& node = nodes_[n];
    // A node that already holds a string reuses its texts_ entry; any other node gets a newly
    // appended entry.
    if (node.kind == ValueKind::kString) {
        texts_[node.text] = std::move(text);
    } else {
        node.kind = ValueKind::kString;
        node.count = 0;
        node.text = static_cast<std::uint32_t>(texts_.size());
        texts_.push_back(std::move(text));
    }
}

void FieldState::compact() {
    std::vector<Node> out;
    out.reserve(nodes_.size());
    out.push_back(nodes_[0]);
    // Breadth first: each node's block goes to the end as the node is reached.
    for (std::size_t n = 0; n < out.size(); ++n) {
        Node node = out[n];
        if (node.capacity == 0) continue;
        auto first = static_cast<std::uint32_t>(out.size());
        out.resize(out.size() + node.capacity);
        std::memcpy(&out[first], &nodes_[node.first], sizeof(Node) * node.children);
        out[n].first = first;
    }
    nodes_ = std::move(out);
    parent_ = 0;
}

void FieldState::for_each(const std::function<void(const FieldPath&, const FieldValue&)>& fn) const {
    FieldPath fp;
    FieldValue v;
    auto walk = [&](auto& self, std::uint32_t parent, int depth) -> void {
        if (depth >= kMaxFieldPathDepth) return;
        for (std::uint32_t i = 0; i < nodes_[parent].children; ++i) {
            std::uint32_t n = nodes_[parent].first + i;
            fp.path[depth] = static_cast<std::int32_t>(i);
            fp.last = depth;
            if (nodes_[n].kind != ValueKind::kNone) {
                load(nodes_[n], v);
                fn(fp, v);
            }
            self(self, n, depth + 1);
        }
    };
    walk(walk, 0, 0);
}

bool find_path(const Serializer& root, std::string_view name, FieldPath& out) {
    out = FieldPath{};
    out.last = -1;
    const Serializer* s = &root;
    const Field* pending_array = nullptr;  // a field whose next name part is an element index
    bool table_element = false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        std::string_view part =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (out.last + 1 >= kMaxFieldPathDepth) return false;
        // An element index is a decimal name part, so "items.3.x" resolves x in the element
        // serializer only when items is a variable table. Elements of plain arrays have no
        // serializer, so a further part fails.
        if (pending_array) {
            std::int32_t n = 0;
            auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
            if (ec != std::errc() || p != part.data() + part.size() || n < 0) return false;
            out.path[++out.last] = n;
            s = table_element ? pending_array->serializer : nullptr;
            pending_array = nullptr;
        } else {
            if (!s) return false;
            int index = s->find(part);
            if (index < 0) return false;
            out.path[++out.last] = index;
            const Field& f = *s->fields[static_cast<std::size_t>(index)];
            switch (f.model) {
                case FieldModel::kSimple: s = nullptr; break;
                case FieldModel::kFixedTable: s = f.serializer; break;
                case FieldModel::kFixedArray:
                case FieldModel::kVariableArray:
                    pending_array = &f;
                    table_element = false;
                    break;
                case FieldModel::kVariableTable:
                    pending_array = &f;
                    table_element = true;
                    break;
            }
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A name that ends at an array, such as "items", still succeeds with the array's own path.
    return out.last >= 0;
}

PropertyValue to_property_value(const FieldValue& v) {
    switch (v.kind) {
        case ValueKind::kBool: return v.b;
        case ValueKind::kSigned: return v.i;
        case ValueKind::kUnsigned: return v.u;
        case ValueKind::kFloat: return v.f;
        case ValueKind::kString: return v.s;
        default: return std::monostate{};
    }
}

class EntityRecord::PropertyRecord final : public Property {
public:
    PropertyRecord(EntityRecord& owner, const FieldPath& fp) : owner_(owner), fp_(fp) {}

    PropertyValue value() const override {
        FieldValue v;
        return owner_.state_.get(fp_, v) ? to_property_value(v) : PropertyValue{};
    }

    void add_change_handler(std::function<void(const PropertyValue&)> handler) override {
        owner_.add_hook(fp_, [h = std::move(handler)](const FieldValue& v) { h(to_property_value(v)); });
    }

private:
    EntityRecord& owner_;
    FieldPath fp_;
};

Property* EntityRecord::property(std::string_view name) {
    // Properties are cached by name and owned by the record, so repeated lookups return the same
    // object. A name that does not resolve is not cached and is looked up again each time.
    auto it = properties_.find(std::string(name));
    if (it != properties_.end()) return it->second.get();
    FieldPath fp;
    if (!class_.serializer || !find_path(*class_.serializer, name, fp)) return nullptr;
    auto p = std::make_unique<PropertyRecord>(*this, fp);
    Property* out = p.get();
    properties_.emplace(std::string(name), std::move(p));
    return out;
}

void EntityRecord::add_hook(const FieldPath& fp, Hook hook) {
    hooks_.push_back(HookSlot{fp, std::move(hook), {}, false, false});
}

void EntityRecord::mark_and_run_hooks(std::span<const FieldPath> changed, bool initial) {
    if (initial) {
        // On an entity's first update every hook is due. Later, a hook is due only when a changed
        // path equals its path exactly.
        for (HookSlot& h : hooks_) h.pending = true;
    } else {
        for (const FieldPath& fp : changed) {
            for (HookSlot& h : hooks_) {
                if (h.fp == fp) h.pending = true;
            }
        }
    }
    // A hook may add hooks, which can move the vector: walk by index.
    for (std::size_t i = 0; i < hooks_.size(); ++i) {
        if (!hooks_[i].pending) continue;
        hooks_[i].pending = false;
        FieldValue v;
        if (!state_.get(hooks_[i].fp, v)) continue;
        // A hook runs only when its value differs from the one it last received, so rewriting a
        // field with the same value stays silent.
        if (hooks_[i].delivered && hooks_[i].last == v) continue;
        hooks_[i].last = v;
        hooks_[i].delivered = true;
        // The hook is copied because hooks added during the call can reallocate hooks_. Hooks
        // added that way start not pending, so they do not run in this pass.
        Hook hook = hooks_[i].hook;
        hook(v);
    }
}

}  // namespace tickscribe::demo
