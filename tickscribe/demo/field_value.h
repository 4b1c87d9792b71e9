#pragma once

// A decoded entity field value.

#include <cstdint>
#include <string>

namespace tickscribe::demo {

enum class ValueKind : std::uint8_t {
    kNone,
    kBool,
    kSigned,
    kUnsigned,
    kFloat,
    kVector,  // up to four floats
    kString,
};

struct FieldValue {
    ValueKind kind = ValueKind::kNone;
    std::uint8_t count = 0;  // floats used by kVector
    union {
        bool b;
        std::int64_t i;
        std::uint64_t u;
        float f;
        float v[4];
    };
    std::string s;

    // All of v set, so that vectors of fewer floats copy whole.
    FieldValue() : v{} {}

    bool operator==(const FieldValue& o) const {
        if (kind != o.kind) return false;
        switch (kind) {
            case ValueKind::kNone: return true;
            case ValueKind::kBool: return b == o.b;
            case ValueKind::kSigned: return i == o.i;
            case ValueKind::kUnsigned: return u == o.u;
            case ValueKind::kFloat: return f == o.f;
            case ValueKind::kVector:
                if (count != o.count) return false;
                for (unsigned k = 0; k < count; ++k)
                    if (v[k] != o.v[k]) return false;
                return true;
            case ValueKind::kString: return s == o.s;
        }
        return false;
    }
    bool operator!=(const FieldValue& o) const { return !(*this == o); }

    // Integer view of integer and boolean values; 0 for the other kinds.
    std::int64_t as_int() const {
        switch (kind) {
            case ValueKind::kBool: return b ? 1 : 0;
            case ValueKind::kSigned: return i;
            case ValueKind::kUnsigned: return static_cast<std::int64_t>(u);
            default: return 0;
        }
    }
};

}  // namespace tickscribe::demo
