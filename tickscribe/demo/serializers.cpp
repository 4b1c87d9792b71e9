/*
 * Parses a flattened serializer message into lazily built serializers and fields, and decodes
 * single field values from a bit stream. parse() copies the message and splits it into serializer
 * records, symbols and field records. It reads only each serializer's name and version right away.
 * find() then builds the named serializer on first use: build_serializer() builds each listed
 * field through build_field(), which may build nested serializers in turn. Built serializers,
 * their errors and built fields are cached per index, so repeated and recursive lookups return the
 * same objects. A field's model and FieldDecoder come from its type text, encoder name and bit
 * layout, and FieldDecoder::decode() reads one value with them.
 */
#include "demo/serializers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

namespace tickscribe::demo {
namespace {

// parse() fails as soon as the symbol list grows past this count.
constexpr std::size_t kMaxSymbols = 1u << 20;
// parse_type() rejects a larger array count. The check runs after each digit, so long digit
// strings cannot overflow n.
constexpr std::size_t kMaxArrayCount = 1u << 14;

// One serializer field as the message gives it. The int32 members are symbol or field indices, and
// -1 means absent, which symbol() turns into null.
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
    // Pairs of serializer name symbol and version, one per polymorphic type record.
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
    // A count only when the text ends in ']': "CHandle< CBaseEntity >[4]" gives array_count 4 and
    // continues with "CHandle< CBaseEntity >".
    if (bracket != std::string_view::npos && type.back() == ']') {
        std::string_view count = type.substr(bracket + 1, type.size() - bracket - 2);
        std::uint64_t n = 0;
        // "[]" and non-digit counts make the whole type unparsable.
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
    // The pointer star is stripped before the generic part is searched, so "CFoo*" gives base
    // "CFoo" with pointer set.
    if (!r.empty() && r.back() == '*') {
        t.pointer = true;
        r = trim(r.substr(0, r.size() - 1));
    }
    lt = r.find('<');
    if (lt != std::string_view::npos) {
        // The last '>' is used, so nested generics stay whole: "A< B< C > >" gives generic "B< C
        // >".
        std::size_t gt = r.rfind('>');
        if (gt == std::string_view::npos || gt < lt) return false;
        t.base = trim(r.substr(0, lt));
        t.generic = trim(r.substr(lt + 1, gt - lt - 1));
    } else {
        t.base = r;
    }
    // A text that is only a star or starts with '<' has an empty base and fails.
    return !t.base.empty();
}

// An unparsable type counts as its own base.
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

// The encoder names take precedence over the bit count. Otherwise bit counts from 1 to 31 give a
// quantised float, and any other count a plain float. A failure of QuantizedFloat::create() is
// passed on with its message.
Result<FieldDecoder> float_decoder(std::string_view encoder, std::int32_t bit_count, std::int32_t flags, float low,
                                   float high) {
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

// Pitch-yaw angles need 1 to 32 bits. Precise angles ignore the bit count. Other angles use their
// bit count when it is positive and coordinates when it is not.
Result<FieldDecoder> angle_decoder(std::string_view encoder, std::int32_t bit_count) {
    FieldDecoder d;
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

// Types whose values travel as unsigned varints: integers, enumerations, handles, tokens and
// colours.
bool is_unsigned_type(std::string_view base) {
    static const std::string_view kTypes[] = {
        "uint8",
        "uint16",
        "uint32",
        "CHandle",
        "CEntityHandle",
        "CEntityIndex",
        "CGameSceneNodeHandle",
        "CPlayerSlot",
        "CUtlStringToken",
        "Color",
        "GameTick_t",
        "HSequence",
        "AttachmentHandle_t",
        "ResourceId_t",
        "WorldGroupId_t",
        "AnimLoopMode_t",
        "AnimationAlgorithm_t",
        "BeamClipStyle_t",
        "BeamType_t",
        "BloodType",
        "CSPlayerBlockingUseAction_t",
        "CSPlayerState",
        "CSWeaponMode",
        "CSWeaponState_t",
        "DoorState_t",
        "EKillTypes_t",
        "EntityDisolveType_t",
        "EntityPlatformTypes_t",
        "FixAngleSet_t",
        "MedalRank_t",
        "MoveCollide_t",
        "MoveType_t",
        "PlayerAnimEvent_t",
        "PlayerConnectedState",
        "PointWorldTextJustifyHorizontal_t",
        "PointWorldTextJustifyVertical_t",
        "PointWorldTextReorientMode_t",
        "QuestProgress::Reason",
        "RenderFx_t",
        "RenderMode_t",
        "ShardSolid_t",
        "ShatterPanelMode",
        "SolidType_t",
        "SurroundingBoundsType_t",
        "ValueRemapperHapticsType_t",
        "ValueRemapperInputType_t",
        "ValueRemapperMomentumType_t",
        "ValueRemapperOutputType_t",
        "ValueRemapperRatchetType_t",
        "WeaponAttackType_t",
        "WeaponGameplayAnimState",
        "attributeprovidertypes_t",
        "loadout_slot_t",
    };
    for (std::string_view t : kTypes)
        if (base == t) return true;
    return false;
}

// The decoder of a value of base type `base` with the field's encoding settings, or none when
// the type has no decoder of its own.
std::optional<Result<FieldDecoder>> known_decoder(std::string_view base, std::string_view encoder,
                                                  std::int32_t bit_count, std::int32_t flags, float low, float high) {
    FieldDecoder d;
    if (base == "float32" || base == "CNetworkedQuantizedFloat" || base == "GameTime_t") {
        return float_decoder(encoder, bit_count, flags, low, high);
    }
    if (base == "Vector" || base == "Vector2D" || base == "Vector4D" || base == "VectorWS" || base == "Quaternion") {
        // The component count: 2 for Vector2D, 4 for Vector4D and Quaternion, 3 for the rest.
        std::uint8_t n = base == "Vector2D" ? 2 : (base == "Vector4D" || base == "Quaternion") ? 4 : 3;
        // The normal encoding exists only for three components.
        if (n == 3 && encoder == "normal") {
            d.kind = DecoderKind::kNormalVector;
            return d;
        }
        auto element = float_decoder(encoder, bit_count, flags, low, high);
        if (!element) return element;
        d = *element;
        // The vector reuses the scalar decoder as its element kind. decode() and describe() switch
        // to element whenever count is positive.
        d.element = d.kind;
        d.count = n;
        return d;
    }
    if (base == "QAngle") return angle_decoder(encoder, bit_count);
    if (base == "uint64" || base == "CStrongHandle") {
        // Without the fixed64 encoder these travel as varints.
        d.kind = encoder == "fixed64" ? DecoderKind::kFixed64 : DecoderKind::kUnsigned;
        return d;
    }
    if (base == "bool") {
        d.kind = DecoderKind::kBool;
    } else if (base == "char" || base == "CUtlString" || base == "CUtlSymbolLarge" || base == "CGlobalSymbol") {
        d.kind = DecoderKind::kString;
    } else if (base == "CUtlBinaryBlock") {
        d.kind = DecoderKind::kBinaryBlock;
    } else if (base == "int8" || base == "int16" || base == "int32" || base == "int64") {
        d.kind = DecoderKind::kSigned;
    } else if (base == "CBodyComponent" || base == "CPhysicsComponent" || base == "CRenderComponent") {
        d.kind = DecoderKind::kComponent;
    } else if (is_unsigned_type(base)) {
        d.kind = DecoderKind::kUnsigned;
    } else {
        // nullopt means the type is unknown, which build_field() treats differently from a failed
        // Result.
        return std::nullopt;
    }
    return d;
}

// The decoder of a type that has none of its own, from the encoder and bit layout the
// serializer gives the field: an encoder names its layout, a bit count below 32 is a quantised
// float, 32 bits a plain float; anything else is an integer, which the engine writes as an
// unsigned varint.
Result<FieldDecoder> guessed_decoder(std::string_view encoder, std::int32_t bit_count, std::int32_t flags, float low,
                                     float high) {
    FieldDecoder d;
    // The encoder is checked before the bit count, so "fixed64" or a "qangle" encoder wins even
    // when bits are given. A count of 32 reaches float_decoder(), which makes it a plain float.
    if (encoder == "fixed64") {
        d.kind = DecoderKind::kFixed64;
    } else if (encoder.starts_with("qangle")) {
        return angle_decoder(encoder, bit_count);
    } else if (encoder == "normal") {
        d.kind = DecoderKind::kNormalVector;
    } else if (encoder == "coord" || encoder == "simtime" || (bit_count > 0 && bit_count <= 32)) {
        return float_decoder(encoder, bit_count, flags, low, high);
    } else {
        d.kind = DecoderKind::kUnsigned;
    }
    return d;
}

Result<RawField> parse_raw_field(Bytes bytes) {
    RawField f;
    ProtoReader r(bytes);
    ProtoField pf;
    // Unknown field numbers are skipped.
    while (r.next(pf)) {
        switch (pf.number) {
            case 1: f.var_type = pf.as_int32(); break;
            case 2: f.var_name = pf.as_int32(); break;
            case 3: f.bit_count = pf.as_int32(); break;
            case 4: f.low = pf.as_float(); break;
            case 5: f.high = pf.as_float(); break;
            case 6: f.encode_flags = pf.as_int32(); break;
            case 7: f.serializer_name = pf.as_int32(); break;
            case 8: f.serializer_version = pf.as_int32(); break;
            case 10: f.encoder = pf.as_int32(); break;
            case 12: f.var_serializer = pf.as_int32(); break;
            case 11: {
                // Polymorphic entries are nested messages; a field 11 of any other wire type is
                // ignored.
                if (pf.type != WireType::kLength) break;
                ProtoReader pr(pf.bytes);
                ProtoField pp;
                // A record without a name keeps -1, which nested() in build_field() rejects as a
                // bad symbol.
                std::pair<std::int32_t, std::int32_t> poly{-1, 0};
                while (pr.next(pp)) {
                    if (pp.number == 1) poly.first = pp.as_int32();
                    if (pp.number == 2) poly.second = pp.as_int32();
                }
                if (pr.failed()) return Failure{"malformed polymorphic type"};
                f.polymorphic.push_back(poly);
                break;
            }
            default: break;
        }
    }
    if (r.failed()) return Failure{"malformed serializer field"};
    return f;
}

}  // namespace

// Returns the index of the first field with this name, or -1 when there is none.
int Serializer::find(std::string_view field_name) const {
    auto name_of = [this](std::uint32_t i) -> std::string_view { return fields[i]->name; };
    // The sorted index is rebuilt whenever its size differs from the field count.
    if (by_name_.size() != fields.size()) {
        by_name_.resize(fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) by_name_[i] = static_cast<std::uint32_t>(i);
        // Stable: among equal names the first field comes first.
        std::stable_sort(by_name_.begin(), by_name_.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return name_of(a) < name_of(b); });
    }
    // lower_bound over the stable order finds the first of several equal names.
    auto it = std::lower_bound(by_name_.begin(), by_name_.end(), field_name,
                               [&](std::uint32_t i, std::string_view n) { return name_of(i) < n; });
    if (it == by_name_.end() || name_of(*it) != field_name) return -1;
    return static_cast<int>(*it);
}

Status SerializerSet::parse(Bytes message) {
    // The message is copied, and the symbol views and raw record bytes point into this copy, so
    // they stay valid after the caller's buffer is gone.
    message_.assign(message.data, message.data + message.size);
    ProtoReader r(message_.data(), message_.size());
    ProtoField pf;
    while (r.next(pf)) {
        // 1 is a serializer record, 2 a symbol and 3 a field record. Entries of other wire types
        // are skipped.
        if (pf.type != WireType::kLength) continue;
        if (pf.number == 1) raw_serializers_.push_back({pf.bytes, {}, 0});
        if (pf.number == 2) symbols_.push_back(pf.bytes.view());
        if (pf.number == 3) raw_fields_.push_back(pf.bytes);
        if (symbols_.size() > kMaxSymbols) return Failure{"too many serializer symbols"};
    }
    if (r.failed()) return Failure{"malformed flattened serializer message"};
    // Only the names and versions now; the fields when a serializer is first used. Fields are
    // written in number order, so the name and version come before the field list (3), which
    // is read and checked when the serializer is built.
    for (std::size_t i = 0; i < raw_serializers_.size(); ++i) {
        std::int32_t name = -1, version = 0;
        ProtoReader sr(raw_serializers_[i].bytes);
        while (sr.next(pf) && pf.number < 3) {
            if (pf.number == 1) name = pf.as_int32();
            if (pf.number == 2) version = pf.as_int32();
        }
        if (sr.failed()) return Failure{"malformed serializer"};
        const std::string_view* n = symbol(name);
        if (!n) return Failure{"serializer with a bad name symbol"};
        raw_serializers_[i].name = *n;
        raw_serializers_[i].version = version;
        // A later serializer with the same name and version replaces the earlier one, and
        // last_by_name_ keeps the last serializer of each name in message order; that is the one
        // find() returns.
        by_version_[{*n, version}] = i;
        last_by_name_[*n] = i;
    }
    // The slots start empty; build_serializer() and build_field() fill them on first use.
    serializers_.resize(raw_serializers_.size());
    serializer_errors_.resize(raw_serializers_.size());
    fields_.resize(raw_fields_.size());
    return Ok{};
}

const std::string_view* SerializerSet::symbol(std::int32_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= symbols_.size()) return nullptr;
    return &symbols_[static_cast<std::size_t>(i)];
}

Result<const Serializer*> SerializerSet::find(std::string_view name) {
    auto it = last_by_name_.find(name);
    if (it == last_by_name_.end()) return Failure{"no serializer \"" + std::string(name) + "\""};
    return build_serializer(it->second);
}

// Builds the serializer with this index once and caches it, or returns the error kept from the
// first failed attempt.
Result<const Serializer*> SerializerSet::build_serializer(std::size_t index) {
    // The error check comes first: a failed serializer keeps its allocated slot, and only this
    // order makes the error win.
    if (!serializer_errors_[index].empty()) return Failure{serializer_errors_[index]};
    // Stored before its fields are built, so a field that nests it again finds it.
    if (serializers_[index]) return serializers_[index].get();
    serializers_[index] = std::make_unique<Serializer>();
    Serializer& s = *serializers_[index];
    // Stores the error so that every later request fails the same way without building again.
    auto fail = [&](std::string message) -> Result<const Serializer*> {
        serializer_errors_[index] = "serializer \"" + std::string(s.name) + "\": " + message;
        return Failure{serializer_errors_[index]};
    };
    const RawSerializer& raw = raw_serializers_[index];
    std::vector<std::uint64_t> indices;
    ProtoReader r(raw.bytes);
    ProtoField pf;
    while (r.next(pf)) {
        if (pf.number == 3) {
            // The field list is packed varints. Several field-3 entries append to the same list in
            // order.
            if (!for_each_varint(pf, [&](std::uint64_t v) { indices.push_back(v); })) {
                return fail("malformed field list");
            }
        }
    }
    // Name and version are set before the failure check below, so its message can name the
    // serializer.
    s.name = raw.name;
    s.version = raw.version;
    if (r.failed()) return fail("malformed serializer");
    s.fields.reserve(indices.size());
    for (std::uint64_t i : indices) {
        // Field indices must point into the field records from parse().
        if (i >= raw_fields_.size()) return fail("names a missing field");
        auto f = build_field(static_cast<std::size_t>(i));
        // The field's error gains the serializer's name as a prefix.
        if (!f) return fail(f.error());
        s.fields.push_back(*f);
    }
    return &s;
}

// Builds one field once and caches it. Nested serializers it names are built through
// build_serializer(), so a serializer may reach itself through its own fields.
Result<const Field*> SerializerSet::build_field(std::size_t index) {
    if (fields_[index]) return fields_[index];
    auto raw = parse_raw_field(raw_fields_[index]);
    if (!raw) return Failure{raw.error()};
    const std::string_view* type = symbol(raw->var_type);
    const std::string_view* name = symbol(raw->var_name);
    // A type or name symbol out of range fails the field and so its serializer.
    if (!type || !name) return Failure{"field with a bad symbol"};
    // A field whose nested serializer fails stays behind unused; the serializer's failure is
    // kept, so that happens at most once per serializer that lists the field.
    Field* f = &field_store_.emplace_back();
    f->name = *name;
    f->type = *type;
    std::string_view encoder;
    if (const std::string_view* enc = symbol(raw->encoder)) encoder = *enc;
    // Simulation and animation times travel as tick counts.
    if (const std::string_view* vs = symbol(raw->var_serializer)) {
        if (*vs == "simulationTimeSerializer" || *vs == "animTimeSerializer" ||
            *vs == "funcRotatingSimulationTimeSerializer") {
            encoder = "simtime";
        }
    }
    // A nested serializer is looked up by exact name and version, unlike find(), which takes the
    // last of a name.
    auto nested = [&](std::int32_t name_sym, std::int32_t version) -> Result<const Serializer*> {
        const std::string_view* sname = symbol(name_sym);
        if (!sname) return Failure{"field with a bad symbol"};
        auto it = by_version_.find({*sname, version});
        if (it == by_version_.end()) {
            return Failure{"field \"" + std::string(f->name) + "\" names an unknown serializer"};
        }
        return build_serializer(it->second);
    };
    TypeParts parts;
    // An unparsable type does not fail the field: it is marked unreadable and keeps its place in
    // the serializer.
    if (!parse_type(*type, parts)) {
        f->unreadable = "its type does not parse";
    } else {
        f->pointer = parts.pointer;
        f->array_count = parts.array_count;
    }
    // A field with a serializer name is a table; its polymorphic types are built as well, and any
    // failure fails the field.
    if (raw->serializer_name >= 0) {
        auto s = nested(raw->serializer_name, raw->serializer_version);
        if (!s) return Failure{s.error()};
        f->serializer = *s;
        for (const auto& [pname, pversion] : raw->polymorphic) {
            auto p = nested(pname, pversion);
            if (!p) return Failure{p.error()};
            f->polymorphic.push_back(*p);
        }
    }
    if (f->serializer) {
        // Pointers and the listed pointer types send a presence bit, so they are fixed tables;
        // other tables are counted lists.
        f->model = (f->pointer || is_pointer_type(parts.base)) ? FieldModel::kFixedTable : FieldModel::kVariableTable;
    } else if (f->array_count > 0 && parts.base != "char") {
        f->model = FieldModel::kFixedArray;
    } else if (parts.base == "CUtlVector" || parts.base == "CNetworkUtlVectorBase" ||
               parts.base == "CUtlVectorEmbeddedNetworkVar") {
        f->model = FieldModel::kVariableArray;
        if (parts.generic.empty()) f->unreadable = "a vector without element type";
    } else {
        f->model = FieldModel::kSimple;
    }
    if (f->unreadable.empty() && f->model != FieldModel::kFixedTable && f->model != FieldModel::kVariableTable) {
        // A vector's decoder follows its element type. For "CNetworkUtlVectorBase< CHandle<
        // CBaseEntity > >", the base "CHandle" gives unsigned varints.
        std::string_view base = f->model == FieldModel::kVariableArray ? base_of(parts.generic) : parts.base;
        auto known = known_decoder(base, encoder, raw->bit_count, raw->encode_flags, raw->low, raw->high);
        bool guessed = !known;
        // Unknown types fall back to guessed_decoder(), and such decoders record their field in
        // guessed.
        Result<FieldDecoder> d = guessed
                                     ? guessed_decoder(encoder, raw->bit_count, raw->encode_flags, raw->low, raw->high)
                                     : std::move(*known);
        if (d) {
            f->decoder = *d;
            if (guessed) f->decoder.guessed = f;
        } else {
            f->unreadable = d.error();
        }
    }
    // Any reason for unreadability replaces whatever decoder was chosen, so such a field always
    // decodes as kUnreadable.
    if (!f->unreadable.empty()) {
        f->decoder = FieldDecoder{};
        f->decoder.kind = DecoderKind::kUnreadable;
        f->decoder.guessed = f;
    }
    f->decoder.seal();
    // Cached only on success, so a failed field is parsed again the next time it is built.
    fields_[index] = f;
    return f;
}

std::string FieldDecoder::describe() const {
    // Vectors are described by their element kind, in the plural where the text differs.
    switch (count > 0 ? element : kind) {
        case DecoderKind::kBool:
        case DecoderKind::kComponent: return "a bit";
        case DecoderKind::kSigned: return "a signed varint";
        case DecoderKind::kUnsigned: return "an unsigned varint";
        case DecoderKind::kFixed64: return "64 fixed bits";
        case DecoderKind::kString: return "a text";
        case DecoderKind::kFloatNoScale: return count > 0 ? "32-bit floats" : "a 32-bit float";
        case DecoderKind::kFloatCoord: return count > 0 ? "coordinates" : "a coordinate";
        case DecoderKind::kFloatSimTime: return "a simulation time";
        case DecoderKind::kQuantized:
            return (count > 0 ? "quantised floats of " : "a quantised float of ") +
                   std::to_string(quantized.bit_count) + " bits";
        case DecoderKind::kNormalVector: return "a normal vector";
        case DecoderKind::kQAnglePitchYaw: return "pitch and yaw of " + std::to_string(bits) + " bits";
        case DecoderKind::kQAngleBits: return "three angles of " + std::to_string(bits) + " bits";
        case DecoderKind::kQAngleCoord: return "three coordinate angles";
        case DecoderKind::kQAnglePrecise: return "three precise angles";
        case DecoderKind::kPolymorphic: return "a pointer type";
        case DecoderKind::kBinaryBlock: return "a byte block";
        case DecoderKind::kUnreadable: return "nothing";
    }
    return "nothing";
}

void FieldDecoder::decode(BitReader& r, FieldValue& out) const {
    // Each component is read in turn with the element kind, for example three quantised floats for
    // a quantised Vector.
    if (count > 0) {
        out.kind = ValueKind::kVector;
        out.count = count;
        for (unsigned k = 0; k < count; ++k) out.v[k] = decode_float(element, r);
        return;
    }
    switch (kind) {
        case DecoderKind::kBinaryBlock: {
            out.kind = ValueKind::kString;
            std::uint32_t n = r.read_varuint32();
            // The length is checked against the bits left before resizing, so a length larger than
            // the stream allocates nothing.
            if (n > r.bits_left() / 8) {
                r.skip_bits(r.bits_left() + 1);  // marks the overflow
                out.s.clear();
                break;
            }
            out.s.resize(n);
            r.read_bytes(reinterpret_cast<std::uint8_t*>(out.s.data()), n);
            break;
        }
        case DecoderKind::kUnreadable:
            // An unreadable field cannot be skipped by size, so decoding it always leaves the
            // reader overflowed.
            r.skip_bits(r.bits_left() + 1);  // marks the overflow
            break;
        case DecoderKind::kPolymorphic:
            // 0 for a null pointer, else 1 + the type index (0 is the declared type).
            out.kind = ValueKind::kUnsigned;
            out.u = r.read_bit() ? std::uint64_t{r.read_ubitvar()} + 1 : 0;
            break;
        case DecoderKind::kBool:
        case DecoderKind::kComponent:
        case DecoderKind::kSigned:
        case DecoderKind::kUnsigned:
        case DecoderKind::kFloatNoScale:
        case DecoderKind::kFloatSimTime:
        case DecoderKind::kQuantized: decode_number(r, out); break;
        case DecoderKind::kFixed64:
            out.kind = ValueKind::kUnsigned;
            out.u = r.read_bits64(64);
            break;
        case DecoderKind::kString:
            out.kind = ValueKind::kString;
            out.s = r.read_string();
            break;
        case DecoderKind::kFloatCoord:
            out.kind = ValueKind::kFloat;
            out.f = decode_float(kind, r);
            break;
        case DecoderKind::kNormalVector: {
            out.kind = ValueKind::kVector;
            out.count = 3;
            // x and y are optional and z follows from unit length. For x 0.6 and y 0, z is 0.8; a
            // sum of 1 or more gives z 0. The last bit sets z's sign.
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
            // Pitch and yaw only; roll is always 0.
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
            std::uint32_t has = r.read_bits(3);  // a presence bit per angle, the first in bit 0
            for (unsigned k = 0; k < 3; ++k) out.v[k] = (has >> k) & 1 ? r.read_coord() : 0.0f;
            break;
        }
        case DecoderKind::kQAnglePrecise: {
            out.kind = ValueKind::kVector;
            out.count = 3;
            std::uint32_t has = r.read_bits(3);  // as above
            for (unsigned k = 0; k < 3; ++k) {
                // Each present angle is read with 20 bits and shifted down by 180.
                out.v[k] = (has >> k) & 1 ? r.read_angle(20) - 180.0f : 0.0f;
            }
            break;
        }
    }
}

}  // namespace tickscribe::demo
