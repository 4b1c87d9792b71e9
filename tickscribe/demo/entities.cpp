#include "demo/entities.h"

#include <charconv>
#include <cstring>

namespace tickscribe::demo {

const FieldValue* FieldState::get_prefix(const FieldPath& fp, int last) const {
    const std::vector<Slot>* slots = &slots_;
    for (int i = 0; i <= last; ++i) {
        std::int32_t index = fp.path[i];
        if (index < 0 || static_cast<std::size_t>(index) >= slots->size()) return nullptr;
        const Slot& slot = (*slots)[static_cast<std::size_t>(index)];
        if (i == last) return slot.value.kind == ValueKind::kNone ? nullptr : &slot.value;
        slots = &slot.sub;
    }
    return nullptr;
}

bool FieldState::set(const FieldPath& fp, FieldValue&& v, bool table_length) {
    std::vector<Slot>* slots = &slots_;
    for (int i = 0; i <= fp.last; ++i) {
        std::int32_t index = fp.path[i];
        if (index < 0 || index > kMaxVariableIndex) return false;
        auto u = static_cast<std::size_t>(index);
        if (u >= slots->size()) slots->resize(u + 1);
        Slot& slot = (*slots)[u];
        if (i == fp.last) {
            if (table_length && v.kind == ValueKind::kUnsigned && v.u < slot.sub.size()) {
                slot.sub.resize(static_cast<std::size_t>(v.u));
            }
            if (v.s.empty() && slot.value.s.empty()) {
                // No text on either side: only the scalar parts change.
                slot.value.kind = v.kind;
                slot.value.count = v.count;
                std::memcpy(slot.value.v, v.v, sizeof v.v);
            } else {
                slot.value = std::move(v);
            }
            return true;
        }
        slots = &slot.sub;
    }
    return false;
}

void FieldState::for_each(
    const std::function<void(const FieldPath&, const FieldValue&)>& fn) const {
    FieldPath fp;
    auto walk = [&](auto& self, const std::vector<Slot>& slots, int depth) -> void {
        if (depth >= kMaxFieldPathDepth) return;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            fp.path[depth] = static_cast<std::int32_t>(i);
            fp.last = depth;
            if (slots[i].value.kind != ValueKind::kNone) fn(fp, slots[i].value);
            self(self, slots[i].sub, depth + 1);
        }
        fp.path[depth] = 0;
    };
    walk(walk, slots_, 0);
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
        std::string_view part = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (out.last + 1 >= kMaxFieldPathDepth) return false;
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
                case FieldModel::kSimple:
                    s = nullptr;
                    break;
                case FieldModel::kFixedTable:
                    s = f.serializer;
                    break;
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
    return out.last >= 0;
}

PropertyValue to_property_value(const FieldValue& v) {
    switch (v.kind) {
        case ValueKind::kBool:
            return v.b;
        case ValueKind::kSigned:
            return v.i;
        case ValueKind::kUnsigned:
            return v.u;
        case ValueKind::kFloat:
            return v.f;
        case ValueKind::kString:
            return v.s;
        default:
            return std::monostate{};
    }
}

class EntityRecord::PropertyRecord final : public Property {
  public:
    PropertyRecord(EntityRecord& owner, const FieldPath& fp) : owner_(owner), fp_(fp) {}

    PropertyValue value() const override {
        const FieldValue* v = owner_.state_.get(fp_);
        return v ? to_property_value(*v) : PropertyValue{};
    }

    void add_change_handler(std::function<void(const PropertyValue&)> handler) override {
        owner_.add_hook(fp_,
                        [h = std::move(handler)](const FieldValue& v) { h(to_property_value(v)); });
    }

  private:
    EntityRecord& owner_;
    FieldPath fp_;
};

Property* EntityRecord::property(std::string_view name) {
    auto it = properties_.find(std::string(name));
    if (it != properties_.end()) return it->second.get();
    FieldPath fp;
    if (!class_.serializer || !find_path(*class_.serializer, name, fp)) return nullptr;
    auto p = std::make_unique<PropertyRecord>(*this, fp);
    Property* out = p.get();
    properties_.emplace(std::string(name), std::move(p));
    return out;
}

const FieldValue* EntityRecord::value(std::string_view name) {
    FieldPath fp;
    if (!class_.serializer || !find_path(*class_.serializer, name, fp)) return nullptr;
    return state_.get(fp);
}

void EntityRecord::add_hook(const FieldPath& fp, Hook hook) {
    hooks_.push_back(HookSlot{fp, std::move(hook), {}, false, false});
}

void EntityRecord::run_hooks(const std::vector<FieldPath>& changed, bool initial) {
    if (hooks_.empty()) return;
    if (initial) {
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
        const FieldValue* v = state_.get(hooks_[i].fp);
        if (!v) continue;
        if (hooks_[i].delivered && hooks_[i].last == *v) continue;
        hooks_[i].last = *v;
        hooks_[i].delivered = true;
        FieldValue copy = *v;
        Hook hook = hooks_[i].hook;
        hook(copy);
    }
}

}  // namespace tickscribe::demo
