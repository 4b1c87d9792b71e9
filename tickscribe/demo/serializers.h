#pragma once

// The flattened serializers of the send tables: every networked class described as a list of
// fields, each with its type, encoder, bit count, range and flags, and the decoder those select.
//
// A field whose type has no decoder of its own is read as its encoder and bit layout suggest
// (a guess the reader reports); one whose layout cannot be read at all fails only the packets
// that carry it.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "demo/bit_reader.h"
#include "demo/field_value.h"
#include "demo/proto.h"
#include "demo/result.h"

namespace tickscribe::demo {

// Float quantised into a fixed number of bits over a range.
struct QuantizedFloat {
    float low = 0.0f;
    float high = 1.0f;
    float high_low_mul = 0.0f;
    float dec_mul = 0.0f;
    float offset = 0.0f;
    std::uint32_t bit_count = 0;
    std::uint32_t flags = 0;
    bool no_scale = false;

    // Builds the decoder from the field's bit count, flags and range. Fails on parameters the
    // engine cannot have produced.
    static Result<QuantizedFloat> create(std::int32_t bit_count, std::int32_t flags, float low, float high);

    float decode(BitReader& r) const;

private:
    float quantize(float value) const;
    bool validate_flags();
    bool assign_multipliers(std::uint32_t steps);
};

enum class DecoderKind : std::uint8_t {
    kBool,
    kSigned,
    kUnsigned,
    kFixed64,
    kString,
    kFloatNoScale,
    kFloatCoord,
    kFloatSimTime,
    kQuantized,
    kNormalVector,    // three floats as a 3-bit normal
    kQAnglePitchYaw,  // two angles of bits each
    kQAngleBits,      // three angles of bits each
    kQAngleCoord,     // three optional coordinates
    kQAnglePrecise,   // three optional 20-bit angles
    kComponent,       // one presence bit
    kPolymorphic,     // presence bit, then the index of the pointer's type
    kBinaryBlock,     // byte count, then the bytes
    kUnreadable,      // a layout no decoder can read; never decoded
};

struct Field;

// Decodes one value. For vectors, `count` elements of the element kind are read.
struct FieldDecoder {
    DecoderKind kind = DecoderKind::kUnsigned;
    DecoderKind element = DecoderKind::kFloatNoScale;  // float elements of a vector
    std::uint8_t count = 0;                            // > 0: a vector of count floats
    std::uint8_t bits = 0;
    // Set by seal(): a value decode_number reads and may store straight into its node.
    bool direct = false;
    QuantizedFloat quantized;
    // The field, when its type has no decoder of its own and this one was chosen from its
    // layout (or none could be).
    const Field* guessed = nullptr;

    void decode(BitReader& r, FieldValue& out) const;
    // Chooses once, when the decoder is complete, whether its values are decoded directly: the
    // numbers, but not guesses, which are reported first. A decoder left unsealed is never
    // direct, as the lengths of variable arrays are, which shorten their arrays.
    constexpr void seal() { direct = reads_number() && !guessed; }
    // True for the decoders of single numbers (integers, booleans, floats), which decode_number
    // reads.
    constexpr bool reads_number() const {
        constexpr auto bit = [](DecoderKind k) { return 1u << static_cast<unsigned>(k); };
        constexpr std::uint32_t kNumbers = bit(DecoderKind::kBool) | bit(DecoderKind::kComponent) |
                                           bit(DecoderKind::kSigned) | bit(DecoderKind::kUnsigned) |
                                           bit(DecoderKind::kFloatNoScale) | bit(DecoderKind::kFloatSimTime) |
                                           bit(DecoderKind::kQuantized);
        return count == 0 && ((kNumbers >> static_cast<unsigned>(kind)) & 1) != 0;
    }
    // The most bits decode_number reads.
    static constexpr std::size_t kMaxNumberBits = 80;
    // Reads a number of a decoder that reads_number() into `out`: a FieldValue, or anything
    // with its kind, count and number members.
    template <typename Out>
    [[gnu::always_inline]] void decode_number(BitReader& r, Out& out) const {
        out.count = 0;
        // Plain floats are the most common numbers by far.
        if (kind == DecoderKind::kFloatNoScale) [[likely]] {
            out.kind = ValueKind::kFloat;
            out.f = r.read_float();
            return;
        }
        switch (kind) {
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
            default:
                out.kind = ValueKind::kFloat;
                out.f = decode_float(kind, r);
                break;
        }
    }
    // Reads one float of a float kind: a value of its own, or an element of a vector.
    float decode_float(DecoderKind float_kind, BitReader& r) const {
        switch (float_kind) {
            case DecoderKind::kFloatCoord: return r.read_coord();
            case DecoderKind::kFloatSimTime: return static_cast<float>(r.read_varuint32()) * (1.0f / 64.0f);
            case DecoderKind::kQuantized: return quantized.decode(r);
            default: return r.read_float();
        }
    }
    // How the decoder reads a value, as in "read as a 32-bit float".
    std::string describe() const;
};

enum class FieldModel : std::uint8_t {
    kSimple,
    kFixedArray,
    kFixedTable,
    kVariableArray,
    kVariableTable,
};

struct Serializer;

// What decoding reads comes first, in the first cache lines; the names come last.
struct Field {
    FieldModel model = FieldModel::kSimple;
    bool pointer = false;
    std::uint32_t array_count = 0;
    const Serializer* serializer = nullptr;
    FieldDecoder decoder;                        // simple fields, fixed-array and variable-array elements
    std::vector<const Serializer*> polymorphic;  // alternatives of a polymorphic table
    std::string_view name;                       // into the serializer message, as the serializer's name
    std::string_view type;
    std::string unreadable;  // why no decoder can read the field; empty when one can
};

struct Serializer {
    std::string_view name;
    std::int32_t version = 0;
    std::vector<const Field*> fields;

    // Index of the first field of this name, or -1. The name index is built on the first call.
    int find(std::string_view name) const;

private:
    mutable std::vector<std::uint32_t> by_name_;  // field indices ordered by name
};

// Owner of all serializers and fields of one demo. The message is only indexed when it
// arrives; a serializer and the ones it nests are built on first use, so a demo pays only for
// the classes whose entities it has.
class SerializerSet {
public:
    // Keeps and indexes a CSVCMsg_FlattenedSerializer message.
    Status parse(Bytes message);

    // The serializer of this name (its last version), built on the first call; fails for an
    // unknown name or a malformed description.
    Result<const Serializer*> find(std::string_view name);

private:
    Result<const Serializer*> build_serializer(std::size_t index);
    Result<const Field*> build_field(std::size_t index);
    const std::string_view* symbol(std::int32_t index) const;

    // A serializer's description, with the name and version read when the message arrives.
    struct RawSerializer {
        Bytes bytes;            // into message_
        std::string_view name;  // into message_
        std::int32_t version = 0;
    };

    std::vector<std::uint8_t> message_;
    std::vector<std::string_view> symbols_;  // into message_
    std::vector<RawSerializer> raw_serializers_;
    std::vector<Bytes> raw_fields_;  // into message_
    std::unordered_map<std::string_view, std::size_t> last_by_name_;
    std::map<std::pair<std::string_view, std::int32_t>, std::size_t> by_version_;
    std::vector<std::unique_ptr<Serializer>> serializers_;  // by raw index, once built
    std::vector<std::string> serializer_errors_;            // by raw index, once failed
    std::vector<const Field*> fields_;                      // by raw index, once built
    std::deque<Field> field_store_;                         // in one block per few fields
};

// Maximum field path depth.
inline constexpr int kMaxFieldPathDepth = 7;

struct FieldPath {
    std::int32_t path[kMaxFieldPathDepth] = {-1, 0, 0, 0, 0, 0, 0};
    std::int32_t last = 0;

    bool operator==(const FieldPath& o) const {
        if (last != o.last) return false;
        for (int i = 0; i <= last; ++i)
            if (path[i] != o.path[i]) return false;
        return true;
    }
};

// Reads the Huffman-coded field path operations up to their finish marker into the first
// `count` elements of `storage`, which only grows, so that its paths are written in place.
// Returns false on malformed input (depth out of range, too many paths, overflow).
bool read_field_paths(BitReader& r, std::vector<FieldPath>& storage, std::size_t& count);

class FieldState;

// True when a and b are nested paths that differ only in their last element: elements of the
// same array, fields of the same nested table. False for fields of the class itself.
inline bool same_parent(const FieldPath& a, const FieldPath& b) {
    if (a.last != b.last) return false;
    switch (a.last) {
        case 0: return false;
        case 1: return a.path[0] == b.path[0];
        case 2: return a.path[0] == b.path[0] && a.path[1] == b.path[1];
        default:
            for (int i = 0; i < a.last; ++i)
                if (a.path[i] != b.path[i]) return false;
            return true;
    }
}

// Finds the decoders of one update's field paths, called for each in the update's order.
class PathDecoders {
public:
    explicit PathDecoders(const Serializer& root) : root_(root) {}

    // The decoder for a field path, or null when the path does not lead to a value.
    // `table_length` is set when the value is the length of a variable array or table. The
    // entity's state tells which type a polymorphic pointer currently holds. `sibling` says the
    // path has the same parent as the one before (same_parent): its walk takes only the last
    // step of that one's again.
    const FieldDecoder* find(const FieldPath& fp, const FieldState& state, bool& table_length, bool sibling) {
        // Most paths name a plain field of the class itself or of one of its own tables.
        if (fp.last == 0 || fp.last == 1) {
            auto index = static_cast<std::uint32_t>(fp.path[0]);
            if (index < root_.fields.size()) {
                const Field& f = *root_.fields[index];
                if (fp.last == 0) {
                    if (f.model == FieldModel::kSimple) {
                        table_length = false;
                        return &f.decoder;
                    }
                } else if (f.model == FieldModel::kFixedTable && f.polymorphic.empty()) {
                    auto nested = static_cast<std::uint32_t>(fp.path[1]);
                    if (nested < f.serializer->fields.size() &&
                        f.serializer->fields[nested]->model == FieldModel::kSimple) {
                        // The walk's last step, as find_nested keeps it for a sibling.
                        stop_ = f.serializer;
                        stop_depth_ = 1;
                        array_ = nullptr;
                        table_length = false;
                        return &f.serializer->fields[nested]->decoder;
                    }
                }
            }
        }
        // The next element of the array the last walk ended in.
        if (sibling && array_) {
            std::int32_t index = fp.path[fp.last];
            if (index >= 0 && (array_->model == FieldModel::kVariableArray ||
                               static_cast<std::uint32_t>(index) < array_->array_count)) {
                table_length = false;
                return &array_->decoder;
            }
        }
        return find_nested(fp, state, table_length, sibling);
    }

private:
    const FieldDecoder* find_nested(const FieldPath& fp, const FieldState& state, bool& table_length, bool sibling);

    const Serializer& root_;
    // The serializer and depth of the last walk's last step.
    const Serializer* stop_ = &root_;
    int stop_depth_ = 0;
    // The array field whose element the last walk ended at, or null.
    const Field* array_ = nullptr;
};

}  // namespace tickscribe::demo
