#include "demo/serializers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <utility>

namespace tickscribe::demo {
namespace {

constexpr std::size_t kMaxSymbols = 1u << 20;
constexpr std::size_t kMaxArrayCount = 1u << 14;

struct RawField {
    std::int32_t var_type = -1;
    std::int32_t var_name = -1;
    std::int32_t bit_count = 0;
    float low = 0.0f;
    float high = 1.0f;
    std::int32_t encode_flags = 0;
    std::int32_t serializer_name = -1;
    std::int32_t serializer_version = 0;
    std::int32_t encoder = -1;
    std::int32_t var_serializer = -1;
    std::vector<std::pair<std::int32_t, std::int32_t>> polymorphic;
};

std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// The parts of a field type, viewing the type's text.
struct TypeParts {
    std::string_view base;     // "CNetworkUtlVectorBase" of "CNetworkUtlVectorBase< int32 >"
    std::string_view generic;  // "int32" of the same
    bool pointer = false;
    std::uint32_t array_count = 0;
};

// Splits "Base< Generic >*[N]" into its parts.
bool parse_type(std::string_view type, TypeParts& t) {
    std::size_t lt = type.find('<');
    std::size_t bracket = type.rfind('[');
    std::string_view rest = type;
    if (bracket != std::string_view::npos && type.back() == ']') {
        std::string_view count = type.substr(bracket + 1, type.size() - bracket - 2);
        std::uint64_t n = 0;
        if (count.empty()) return false;
        for (char c : count) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            if (n > kMaxArrayCount) return false;
        }
        t.array_count = static_cast<std::uint32_t>(n);
        rest = type.substr(0, bracket);
    }
    std::string_view r = trim(rest);
    if (!r.empty() && r.back() == '*') {
        t.pointer = true;
        r = trim(r.substr(0, r.size() - 1));
    }
    lt = r.find('<');
    if (lt != std::string_view::npos) {
        std::size_t gt = r.rfind('>');
        if (gt == std::string_view::npos || gt < lt) return false;
        t.base = trim(r.substr(0, lt));
        t.generic = trim(r.substr(lt + 1, gt - lt - 1));
    } else {
        t.base = r;
    }
    return !t.base.empty();
}

std::string_view base_of(std::string_view type) {
    TypeParts tmp;
    if (!parse_type(type, tmp)) return type;
    return tmp.base;
}

// Types whose table is a pointer on the wire (a presence bit), not a counted list.
bool is_pointer_type(std::string_view base) {
    static const char* const kTypes[] = {
        "CBodyComponent",   "CEntityIdentity",        "CPhysicsComponent",    "CRenderComponent",
        "CPlayerLocalData", "CPlayer_CameraServices", "PhysicsRagdollPose_t",
    };
    for (const char* t : kTypes)
        if (base == t) return true;
    return false;
}

Result<FieldDecoder> float_decoder(std::string_view encoder, std::int32_t bit_count,
                                   std::int32_t flags, float low, float high) {
    FieldDecoder d;
    if (encoder == "coord") {
        d.kind = DecoderKind::kFloatCoord;
    } else if (encoder == "simtime") {
        d.kind = DecoderKind::kFloatSimTime;
    } else if (bit_count <= 0 || bit_count >= 32) {
        d.kind = DecoderKind::kFloatNoScale;
    } else {
        auto q = QuantizedFloat::create(bit_count, flags, low, high);
        if (!q) return Failure{q.error()};
        d.kind = DecoderKind::kQuantized;
        d.quantized = *q;
    }
    return d;
}

// Chooses the decoder of a value of base type `base` with the field's encoding settings.
Result<FieldDecoder> make_decoder(std::string_view base, std::string_view encoder,
                                  std::int32_t bit_count, std::int32_t flags, float low,
                                  float high) {
    FieldDecoder d;
    if (base == "float32" || base == "CNetworkedQuantizedFloat" || base == "GameTime_t") {
        return float_decoder(encoder, bit_count, flags, low, high);
    }
    if (base == "Vector" || base == "Vector2D" || base == "Vector4D" || base == "VectorWS" ||
        base == "Quaternion") {
        std::uint8_t n = base == "Vector2D"                             ? 2
                         : (base == "Vector4D" || base == "Quaternion") ? 4
                                                                        : 3;
        if (n == 3 && encoder == "normal") {
            d.kind = DecoderKind::kNormalVector;
            return d;
        }
        auto element = float_decoder(encoder, bit_count, flags, low, high);
        if (!element) return element;
        d = *element;
        d.element = d.kind;
        d.count = n;
        return d;
    }
    if (base == "QAngle") {
        if (encoder == "qangle_pitch_yaw") {
            if (bit_count <= 0 || bit_count > 32) return Failure{"bad angle bit count"};
            d.kind = DecoderKind::kQAnglePitchYaw;
            d.bits = static_cast<std::uint8_t>(bit_count);
        } else if (encoder == "qangle_precise") {
            d.kind = DecoderKind::kQAnglePrecise;
        } else if (bit_count > 0) {
            if (bit_count > 32) return Failure{"bad angle bit count"};
            d.kind = DecoderKind::kQAngleBits;
            d.bits = static_cast<std::uint8_t>(bit_count);
        } else {
            d.kind = DecoderKind::kQAngleCoord;
        }
        return d;
    }
    if (base == "uint64" || base == "CStrongHandle") {
        d.kind = encoder == "fixed64" ? DecoderKind::kFixed64 : DecoderKind::kUnsigned;
        return d;
    }
    if (base == "bool") {
        d.kind = DecoderKind::kBool;
    } else if (base == "char" || base == "CUtlString" || base == "CUtlSymbolLarge" ||
               base == "CGlobalSymbol") {
        d.kind = DecoderKind::kString;
    } else if (base == "CUtlBinaryBlock") {
        d.kind = DecoderKind::kBinaryBlock;
    } else if (base == "int8" || base == "int16" || base == "int32" || base == "int64") {
        d.kind = DecoderKind::kSigned;
    } else if (base == "CBodyComponent" || base == "CPhysicsComponent" ||
               base == "CRenderComponent") {
        d.kind = DecoderKind::kComponent;
    } else {
        d.kind = DecoderKind::kUnsigned;
    }
    return d;
}

Result<RawField> parse_raw_field(Bytes bytes) {
    RawField f;
    ProtoReader r(bytes);
    ProtoField pf;
    while (r.next(pf)) {
        switch (pf.number) {
            case 1:
                f.var_type = pf.as_int32();
                break;
            case 2:
                f.var_name = pf.as_int32();
                break;
            case 3:
                f.bit_count = pf.as_int32();
                break;
            case 4:
                f.low = pf.as_float();
                break;
            case 5:
                f.high = pf.as_float();
                break;
            case 6:
                f.encode_flags = pf.as_int32();
                break;
            case 7:
                f.serializer_name = pf.as_int32();
                break;
            case 8:
                f.serializer_version = pf.as_int32();
                break;
            case 10:
                f.encoder = pf.as_int32();
                break;
            case 12:
                f.var_serializer = pf.as_int32();
                break;
            case 11: {
                if (pf.type != WireType::kLength) break;
                ProtoReader pr(pf.bytes);
                ProtoField pp;
                std::pair<std::int32_t, std::int32_t> poly{-1, 0};
                while (pr.next(pp)) {
                    if (pp.number == 1) poly.first = pp.as_int32();
                    if (pp.number == 2) poly.second = pp.as_int32();
                }
                if (pr.failed()) return Failure{"malformed polymorphic type"};
                f.polymorphic.push_back(poly);
                break;
            }
            default:
                break;
        }
    }
    if (r.failed()) return Failure{"malformed serializer field"};
    return f;
}

}  // namespace

int Serializer::find(std::string_view field_name) const {
    auto name_of = [this](std::uint32_t i) -> std::string_view { return fields[i]->name; };
    if (by_name_.size() != fields.size()) {
        by_name_.resize(fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) by_name_[i] = static_cast<std::uint32_t>(i);
        // Stable: among equal names the first field comes first.
        std::stable_sort(by_name_.begin(), by_name_.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return name_of(a) < name_of(b); });
    }
    auto it = std::lower_bound(by_name_.begin(), by_name_.end(), field_name,
                               [&](std::uint32_t i, std::string_view n) { return name_of(i) < n; });
    if (it == by_name_.end() || name_of(*it) != field_name) return -1;
    return static_cast<int>(*it);
}

const Serializer* SerializerSet::find(std::string_view name) const {
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : it->second;
}

Status SerializerSet::parse(Bytes message) {
    // Symbols and raw entries point into the message, which outlives the parse.
    std::vector<std::string_view> symbols;
    std::vector<Bytes> raw_serializers;
    std::vector<Bytes> raw_fields;
    {
        ProtoReader r(message);
        ProtoField pf;
        while (r.next(pf)) {
            if (pf.type != WireType::kLength) continue;
            if (pf.number == 1) raw_serializers.push_back(pf.bytes);
            if (pf.number == 2) symbols.push_back(pf.bytes.view());
            if (pf.number == 3) raw_fields.push_back(pf.bytes);
            if (symbols.size() > kMaxSymbols) return Failure{"too many serializer symbols"};
        }
        if (r.failed()) return Failure{"malformed flattened serializer message"};
    }
    auto symbol = [&](std::int32_t i) -> const std::string_view* {
        if (i < 0 || static_cast<std::size_t>(i) >= symbols.size()) return nullptr;
        return &symbols[static_cast<std::size_t>(i)];
    };

    std::vector<const Field*> field_by_index(raw_fields.size(), nullptr);
    std::map<std::pair<std::string_view, std::int32_t>, const Serializer*> by_version;

    auto make_field = [&](std::size_t index) -> Result<const Field*> {
        if (field_by_index[index]) return field_by_index[index];
        auto raw = parse_raw_field(raw_fields[index]);
        if (!raw) return Failure{raw.error()};
        const std::string_view* type = symbol(raw->var_type);
        const std::string_view* name = symbol(raw->var_name);
        if (!type || !name) return Failure{"serializer field with a bad symbol"};
        auto f = std::make_unique<Field>();
        f->name = *name;
        std::string_view encoder;
        if (const std::string_view* enc = symbol(raw->encoder)) encoder = *enc;
        // Simulation and animation times travel as tick counts.
        if (const std::string_view* vs = symbol(raw->var_serializer)) {
            if (*vs == "simulationTimeSerializer" || *vs == "animTimeSerializer" ||
                *vs == "funcRotatingSimulationTimeSerializer") {
                encoder = "simtime";
            }
        }
        TypeParts parts;
        if (!parse_type(*type, parts)) {
            return Failure{"unparsable field type \"" + std::string(*type) + "\""};
        }
        f->pointer = parts.pointer;
        f->array_count = parts.array_count;
        if (raw->serializer_name >= 0) {
            const std::string_view* sname = symbol(raw->serializer_name);
            if (!sname) return Failure{"serializer field with a bad symbol"};
            auto it = by_version.find({*sname, raw->serializer_version});
            if (it == by_version.end()) {
                return Failure{"field \"" + f->name + "\" names an unknown serializer"};
            }
            f->serializer = it->second;
            for (const auto& [pname, pversion] : raw->polymorphic) {
                const std::string_view* psname = symbol(pname);
                if (!psname) return Failure{"serializer field with a bad symbol"};
                auto pit = by_version.find({*psname, pversion});
                if (pit == by_version.end()) {
                    return Failure{"field \"" + f->name + "\" names an unknown serializer"};
                }
                f->polymorphic.push_back(pit->second);
            }
        }
        if (f->serializer) {
            f->model = (f->pointer || is_pointer_type(parts.base)) ? FieldModel::kFixedTable
                                                                   : FieldModel::kVariableTable;
        } else if (f->array_count > 0 && parts.base != "char") {
            f->model = FieldModel::kFixedArray;
        } else if (parts.base == "CUtlVector" || parts.base == "CNetworkUtlVectorBase" ||
                   parts.base == "CUtlVectorEmbeddedNetworkVar") {
            if (parts.generic.empty()) return Failure{"vector field without element type"};
            f->model = FieldModel::kVariableArray;
        } else {
            f->model = FieldModel::kSimple;
        }
        if (f->model == FieldModel::kSimple || f->model == FieldModel::kFixedArray ||
            f->model == FieldModel::kVariableArray) {
            std::string_view base =
                f->model == FieldModel::kVariableArray ? base_of(parts.generic) : parts.base;
            auto d =
                make_decoder(base, encoder, raw->bit_count, raw->encode_flags, raw->low, raw->high);
            if (!d) return Failure{"field \"" + f->name + "\": " + d.error()};
            f->decoder = *d;
        }
        const Field* out = f.get();
        fields_.push_back(std::move(f));
        field_by_index[index] = out;
        return out;
    };

    std::vector<std::uint64_t> indices;
    for (Bytes raw : raw_serializers) {
        auto s = std::make_unique<Serializer>();
        std::int32_t name_sym = -1;
        indices.clear();
        ProtoReader r(raw);
        ProtoField pf;
        while (r.next(pf)) {
            if (pf.number == 1) name_sym = pf.as_int32();
            if (pf.number == 2) s->version = pf.as_int32();
            if (pf.number == 3) {
                if (!for_each_varint(pf, [&](std::uint64_t v) { indices.push_back(v); })) {
                    return Failure{"malformed serializer field list"};
                }
            }
        }
        if (r.failed()) return Failure{"malformed serializer"};
        const std::string_view* name = symbol(name_sym);
        if (!name) return Failure{"serializer with a bad name symbol"};
        s->name = *name;
        s->fields.reserve(indices.size());
        for (std::uint64_t index : indices) {
            if (index >= raw_fields.size()) return Failure{"serializer names a missing field"};
            auto f = make_field(static_cast<std::size_t>(index));
            if (!f) return Failure{"serializer \"" + s->name + "\": " + f.error()};
            s->fields.push_back(*f);
        }
        const Serializer* out = s.get();
        by_version[{out->name, out->version}] = out;
        by_name_[s->name] = out;
        serializers_.push_back(std::move(s));
    }
    return Ok{};
}

void FieldDecoder::decode(BitReader& r, FieldValue& out) const {
    if (count > 0) {
        out.kind = ValueKind::kVector;
        out.count = count;
        for (unsigned k = 0; k < count; ++k) {
            switch (element) {
                case DecoderKind::kFloatCoord:
                    out.v[k] = r.read_coord();
                    break;
                case DecoderKind::kFloatSimTime:
                    out.v[k] = static_cast<float>(r.read_varuint32()) * (1.0f / 64.0f);
                    break;
                case DecoderKind::kQuantized:
                    out.v[k] = quantized.decode(r);
                    break;
                default:
                    out.v[k] = r.read_float();
                    break;
            }
        }
        return;
    }
    switch (kind) {
        case DecoderKind::kBinaryBlock: {
            out.kind = ValueKind::kString;
            std::uint32_t n = r.read_varuint32();
            if (n > r.bits_left() / 8) {
                r.skip_bits(r.bits_left() + 1);  // marks the overflow
                out.s.clear();
                break;
            }
            out.s.resize(n);
            r.read_bytes(reinterpret_cast<std::uint8_t*>(out.s.data()), n);
            break;
        }
        case DecoderKind::kPolymorphic:
            // 0 for a null pointer, else 1 + the type index (0 is the declared type).
            out.kind = ValueKind::kUnsigned;
            out.u = r.read_bit() ? std::uint64_t{r.read_ubitvar()} + 1 : 0;
            break;
        case DecoderKind::kBool:
        case DecoderKind::kComponent:
            out.kind = ValueKind::kBool;
            out.b = r.read_bit();
            break;
        case DecoderKind::kSigned:
            out.kind = ValueKind::kSigned;
            out.i = r.read_varint64();
            break;
        case DecoderKind::kUnsigned:
            out.kind = ValueKind::kUnsigned;
            out.u = r.read_varuint64();
            break;
        case DecoderKind::kFixed64:
            out.kind = ValueKind::kUnsigned;
            out.u = r.read_bits64(64);
            break;
        case DecoderKind::kString:
            out.kind = ValueKind::kString;
            out.s = r.read_string();
            break;
        case DecoderKind::kFloatNoScale:
            out.kind = ValueKind::kFloat;
            out.f = r.read_float();
            break;
        case DecoderKind::kFloatCoord:
            out.kind = ValueKind::kFloat;
            out.f = r.read_coord();
            break;
        case DecoderKind::kFloatSimTime:
            out.kind = ValueKind::kFloat;
            out.f = static_cast<float>(r.read_varuint32()) * (1.0f / 64.0f);
            break;
        case DecoderKind::kQuantized:
            out.kind = ValueKind::kFloat;
            out.f = quantized.decode(r);
            break;
        case DecoderKind::kNormalVector: {
            out.kind = ValueKind::kVector;
            out.count = 3;
            bool has_x = r.read_bit();
            bool has_y = r.read_bit();
            out.v[0] = has_x ? r.read_normal() : 0.0f;
            out.v[1] = has_y ? r.read_normal() : 0.0f;
            bool negative_z = r.read_bit();
            float sum = out.v[0] * out.v[0] + out.v[1] * out.v[1];
            out.v[2] = sum < 1.0f ? std::sqrt(1.0f - sum) : 0.0f;
            if (negative_z) out.v[2] = -out.v[2];
            break;
        }
        case DecoderKind::kQAnglePitchYaw:
            out.kind = ValueKind::kVector;
            out.count = 3;
            out.v[0] = r.read_angle(bits);
            out.v[1] = r.read_angle(bits);
            out.v[2] = 0.0f;
            break;
        case DecoderKind::kQAngleBits:
            out.kind = ValueKind::kVector;
            out.count = 3;
            for (unsigned k = 0; k < 3; ++k) out.v[k] = r.read_angle(bits);
            break;
        case DecoderKind::kQAngleCoord: {
            out.kind = ValueKind::kVector;
            out.count = 3;
            bool has[3] = {r.read_bit(), r.read_bit(), r.read_bit()};
            for (unsigned k = 0; k < 3; ++k) out.v[k] = has[k] ? r.read_coord() : 0.0f;
            break;
        }
        case DecoderKind::kQAnglePrecise: {
            out.kind = ValueKind::kVector;
            out.count = 3;
            bool has[3] = {r.read_bit(), r.read_bit(), r.read_bit()};
            for (unsigned k = 0; k < 3; ++k) out.v[k] = has[k] ? r.read_angle(20) - 180.0f : 0.0f;
            break;
        }
    }
}

}  // namespace tickscribe::demo
