// Field paths: the Huffman-coded operations that name the changed fields of an entity update.

#include <algorithm>
#include <array>
#include <queue>
#include <vector>

#include "demo/entities.h"
#include "demo/serializers.h"

namespace tickscribe::demo {
namespace {

enum class Op : std::uint8_t {
    kPlusOne,
    kPlusTwo,
    kPlusThree,
    kPlusFour,
    kPlusN,
    kPushOneLeftDeltaZeroRightZero,
    kPushOneLeftDeltaZeroRightNonZero,
    kPushOneLeftDeltaOneRightZero,
    kPushOneLeftDeltaOneRightNonZero,
    kPushOneLeftDeltaNRightZero,
    kPushOneLeftDeltaNRightNonZero,
    kPushOneLeftDeltaNRightNonZeroPack6Bits,
    kPushOneLeftDeltaNRightNonZeroPack8Bits,
    kPushTwoLeftDeltaZero,
    kPushTwoPack5LeftDeltaZero,
    kPushThreeLeftDeltaZero,
    kPushThreePack5LeftDeltaZero,
    kPushTwoLeftDeltaOne,
    kPushTwoPack5LeftDeltaOne,
    kPushThreeLeftDeltaOne,
    kPushThreePack5LeftDeltaOne,
    kPushTwoLeftDeltaN,
    kPushTwoPack5LeftDeltaN,
    kPushThreeLeftDeltaN,
    kPushThreePack5LeftDeltaN,
    kPushN,
    kPushNAndNonTopological,
    kPopOnePlusOne,
    kPopOnePlusN,
    kPopAllButOnePlusOne,
    kPopAllButOnePlusN,
    kPopAllButOnePlusNPack3Bits,
    kPopAllButOnePlusNPack6Bits,
    kPopNPlusOne,
    kPopNPlusN,
    kPopNAndNonTopographical,
    kNonTopoComplex,
    kNonTopoPenultimatePlusOne,
    kNonTopoComplexPack4Bits,
    kFieldPathEncodeFinish,
    kCount,
};

// Relative frequencies of the operations; the code is the Huffman code of these weights (a
// weight of 0 counts as 1), ties broken towards the higher symbol.
constexpr std::array<int, static_cast<std::size_t>(Op::kCount)> kWeights = {
    36271, 10334, 1375, 646, 4128, 35, 3,   521, 2942, 560,  471, 10530, 251, 0, 0, 0, 0,  0,   0,  0,
    0,     0,     0,    0,   0,    0,  310, 2,   0,    1837, 149, 300,   634, 0, 0, 1, 76, 271, 99, 25474,
};

constexpr int kLookupBits = 12;

struct Table {
    // Indexed by the next kLookupBits bits of the stream: the operation in the low byte, its
    // code length in the high one. For the prefix of a longer code, length 0 and the code tree
    // node the prefix leads to.
    std::array<std::uint16_t, 1u << kLookupBits> entry{};
    // The code tree: children of internal node i by bit (the first bit read is bit 0 of the
    // lookup index), an internal node's index or ~op for a leaf. Node 0 is the root.
    std::array<std::array<std::int16_t, 2>, static_cast<std::size_t>(Op::kCount)> tree{};
};

Table build_table() {
    struct Node {
        int weight;
        int value;
        int left = -1, right = -1;
    };
    std::vector<Node> nodes;
    auto later = [&](int a, int b) {
        // True when a is popped after b.
        if (nodes[a].weight == nodes[b].weight) return nodes[a].value < nodes[b].value;
        return nodes[a].weight > nodes[b].weight;
    };
    std::priority_queue<int, std::vector<int>, decltype(later)> heap(later);
    for (std::size_t i = 0; i < kWeights.size(); ++i) {
        nodes.push_back({kWeights[i] == 0 ? 1 : kWeights[i], static_cast<int>(i)});
        heap.push(static_cast<int>(i));
    }
    int next_value = static_cast<int>(kWeights.size());
    while (heap.size() > 1) {
        int a = heap.top();
        heap.pop();
        int b = heap.top();
        heap.pop();
        nodes.push_back({nodes[a].weight + nodes[b].weight, next_value++, a, b});
        heap.push(static_cast<int>(nodes.size() - 1));
    }
    Table t;
    // Depth-first walk numbering the internal nodes: left is bit 0, right is bit 1.
    struct Item {
        int node;
        int parent;  // tree index of the parent, -1 for the root
        int side;
    };
    std::vector<Item> stack{{heap.top(), -1, 0}};
    int tree_nodes = 0;
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        const Node& n = nodes[it.node];
        if (n.left < 0) {
            if (it.parent >= 0) t.tree[it.parent][it.side] = static_cast<std::int16_t>(~n.value);
            continue;
        }
        int index = tree_nodes++;
        if (it.parent >= 0) t.tree[it.parent][it.side] = static_cast<std::int16_t>(index);
        stack.push_back({n.left, index, 0});
        stack.push_back({n.right, index, 1});
    }
    // The lookup: each index walks the tree by its bits, first bit in bit 0.
    for (std::uint32_t index = 0; index < t.entry.size(); ++index) {
        std::int16_t node = 0;
        for (int bit = 0; bit < kLookupBits && node >= 0; ++bit) {
            node = t.tree[static_cast<std::size_t>(node)][(index >> bit) & 1];
            if (node < 0) {
                t.entry[index] = static_cast<std::uint16_t>(~node | ((bit + 1) << 8));
            }
        }
        if (node >= 0) t.entry[index] = static_cast<std::uint16_t>(node);
    }
    return t;
}

const Table& table() {
    static const Table t = build_table();
    return t;
}

// Reads one operation code.
bool read_op(BitReader& r, const Table& t, Op& op) {
    int node = 0;
    if (r.word_ahead()) [[likely]] {
        std::uint16_t entry = t.entry[r.peek_bits(kLookupBits)];
        unsigned length = entry >> 8;
        if (length != 0) [[likely]] {
            op = static_cast<Op>(entry & 0xff);
            r.skip_known(length);
            return true;
        }
        // A longer code goes on from the node its prefix leads to.
        node = entry;
        r.skip_known(kLookupBits);
    }
    // The rest of a long code, or a code near the end, one bit at a time.
    while (true) {
        bool bit = r.read_bit();
        if (r.overflowed()) return false;
        std::int16_t next = t.tree[static_cast<std::size_t>(node)][bit ? 1 : 0];
        if (next < 0) {
            op = static_cast<Op>(~next);
            return true;
        }
        node = next;
    }
}

struct PathState {
    FieldPath fp;
    bool ok = true;

    void push(std::int32_t value) {
        if (fp.last + 1 >= kMaxFieldPathDepth) {
            ok = false;
            return;
        }
        fp.path[++fp.last] = value;
    }
    void pop(std::uint32_t n) {
        if (n > static_cast<std::uint32_t>(fp.last)) {
            ok = false;
            return;
        }
        // Elements past last are never read: push writes each one it brings back.
        fp.last -= static_cast<std::int32_t>(n);
    }
    void add_last(std::int64_t delta) {
        // last is never negative: pops keep at least one element. Values are kept within
        // int32; anything beyond is malformed input, and the paths are dropped.
        if (__builtin_add_overflow(fp.path[fp.last], delta, &fp.path[fp.last])) ok = false;
    }
    void add(int index, std::int64_t delta) {
        if (index < 0) {
            ok = false;
            return;
        }
        if (__builtin_add_overflow(fp.path[index], delta, &fp.path[index])) ok = false;
    }
};

}  // namespace

bool read_field_paths(BitReader& r, std::vector<FieldPath>& storage, std::size_t& count) {
    const Table& t = table();
    constexpr std::size_t kMaxPaths = 1u << 16;
    FieldPath* out = storage.data();
    std::size_t room = storage.size();
    std::size_t n = 0;
    PathState s;
    auto fpv = [&] { return static_cast<std::int64_t>(r.read_ubitvar_fieldpath()); };
    auto ubv = [&] { return static_cast<std::int64_t>(r.read_ubitvar()); };
    while (true) {
        Op op;
        if (!read_op(r, t, op)) return false;
        // Half of all operations step to one of the next four fields: a branch that is
        // predicted more often than the switch's jump.
        if (op <= Op::kPlusFour) [[likely]] {
            s.add_last(static_cast<std::int64_t>(op) + 1);
        } else {
            switch (op) {
                case Op::kPlusOne:
                case Op::kPlusTwo:
                case Op::kPlusThree:
                case Op::kPlusFour: break;  // above
                case Op::kPlusN: s.add_last(fpv() + 5); break;
                case Op::kPushOneLeftDeltaZeroRightZero: s.push(0); break;
                case Op::kPushOneLeftDeltaZeroRightNonZero: s.push(static_cast<std::int32_t>(fpv())); break;
                case Op::kPushOneLeftDeltaOneRightZero:
                    s.add_last(1);
                    s.push(0);
                    break;
                case Op::kPushOneLeftDeltaOneRightNonZero:
                    s.add_last(1);
                    s.push(static_cast<std::int32_t>(fpv()));
                    break;
                case Op::kPushOneLeftDeltaNRightZero:
                    s.add_last(fpv());
                    s.push(0);
                    break;
                case Op::kPushOneLeftDeltaNRightNonZero:
                    s.add_last(fpv() + 2);
                    s.push(static_cast<std::int32_t>(fpv() + 1));
                    break;
                case Op::kPushOneLeftDeltaNRightNonZeroPack6Bits:
                    s.add_last(static_cast<std::int64_t>(r.read_bits(3)) + 2);
                    s.push(static_cast<std::int32_t>(r.read_bits(3)) + 1);
                    break;
                case Op::kPushOneLeftDeltaNRightNonZeroPack8Bits:
                    s.add_last(static_cast<std::int64_t>(r.read_bits(4)) + 2);
                    s.push(static_cast<std::int32_t>(r.read_bits(4)) + 1);
                    break;
                case Op::kPushTwoLeftDeltaZero:
                case Op::kPushThreeLeftDeltaZero: {
                    int n = op == Op::kPushTwoLeftDeltaZero ? 2 : 3;
                    for (int i = 0; i < n; ++i) s.push(static_cast<std::int32_t>(fpv()));
                    break;
                }
                case Op::kPushTwoPack5LeftDeltaZero:
                case Op::kPushThreePack5LeftDeltaZero: {
                    int n = op == Op::kPushTwoPack5LeftDeltaZero ? 2 : 3;
                    for (int i = 0; i < n; ++i) s.push(static_cast<std::int32_t>(r.read_bits(5)));
                    break;
                }
                case Op::kPushTwoLeftDeltaOne:
                case Op::kPushThreeLeftDeltaOne: {
                    int n = op == Op::kPushTwoLeftDeltaOne ? 2 : 3;
                    s.add_last(1);
                    for (int i = 0; i < n; ++i) s.push(static_cast<std::int32_t>(fpv()));
                    break;
                }
                case Op::kPushTwoPack5LeftDeltaOne:
                case Op::kPushThreePack5LeftDeltaOne: {
                    int n = op == Op::kPushTwoPack5LeftDeltaOne ? 2 : 3;
                    s.add_last(1);
                    for (int i = 0; i < n; ++i) s.push(static_cast<std::int32_t>(r.read_bits(5)));
                    break;
                }
                case Op::kPushTwoLeftDeltaN:
                case Op::kPushThreeLeftDeltaN: {
                    int n = op == Op::kPushTwoLeftDeltaN ? 2 : 3;
                    s.add_last(ubv() + 2);
                    for (int i = 0; i < n; ++i) s.push(static_cast<std::int32_t>(fpv()));
                    break;
                }
                case Op::kPushTwoPack5LeftDeltaN:
                case Op::kPushThreePack5LeftDeltaN: {
                    int n = op == Op::kPushTwoPack5LeftDeltaN ? 2 : 3;
                    s.add_last(ubv() + 2);
                    for (int i = 0; i < n; ++i) s.push(static_cast<std::int32_t>(r.read_bits(5)));
                    break;
                }
                case Op::kPushN: {
                    std::int64_t n = ubv();
                    s.add_last(ubv());
                    if (n > kMaxFieldPathDepth) return false;
                    for (std::int64_t i = 0; i < n; ++i) s.push(static_cast<std::int32_t>(fpv()));
                    break;
                }
                case Op::kPushNAndNonTopological: {
                    for (int i = 0; i <= s.fp.last; ++i) {
                        if (r.read_bit()) s.add(i, static_cast<std::int64_t>(r.read_varint32()) + 1);
                    }
                    std::int64_t n = ubv();
                    if (n > kMaxFieldPathDepth) return false;
                    for (std::int64_t i = 0; i < n; ++i) s.push(static_cast<std::int32_t>(fpv()));
                    break;
                }
                case Op::kPopOnePlusOne:
                    s.pop(1);
                    s.add_last(1);
                    break;
                case Op::kPopOnePlusN:
                    s.pop(1);
                    s.add_last(fpv() + 1);
                    break;
                case Op::kPopAllButOnePlusOne:
                    s.pop(static_cast<std::uint32_t>(s.fp.last));
                    s.add(0, 1);
                    break;
                case Op::kPopAllButOnePlusN:
                    s.pop(static_cast<std::uint32_t>(s.fp.last));
                    s.add(0, fpv() + 1);
                    break;
                case Op::kPopAllButOnePlusNPack3Bits:
                    s.pop(static_cast<std::uint32_t>(s.fp.last));
                    s.add(0, static_cast<std::int64_t>(r.read_bits(3)) + 1);
                    break;
                case Op::kPopAllButOnePlusNPack6Bits:
                    s.pop(static_cast<std::uint32_t>(s.fp.last));
                    s.add(0, static_cast<std::int64_t>(r.read_bits(6)) + 1);
                    break;
                case Op::kPopNPlusOne:
                    s.pop(static_cast<std::uint32_t>(fpv()));
                    s.add_last(1);
                    break;
                case Op::kPopNPlusN:
                    s.pop(static_cast<std::uint32_t>(fpv()));
                    s.add_last(r.read_varint32());
                    break;
                case Op::kPopNAndNonTopographical:
                    s.pop(static_cast<std::uint32_t>(fpv()));
                    for (int i = 0; i <= s.fp.last; ++i) {
                        if (r.read_bit()) s.add(i, r.read_varint32());
                    }
                    break;
                case Op::kNonTopoComplex:
                    for (int i = 0; i <= s.fp.last; ++i) {
                        if (r.read_bit()) s.add(i, r.read_varint32());
                    }
                    break;
                case Op::kNonTopoPenultimatePlusOne: s.add(s.fp.last - 1, 1); break;
                case Op::kNonTopoComplexPack4Bits:
                    for (int i = 0; i <= s.fp.last; ++i) {
                        if (r.read_bit()) s.add(i, static_cast<std::int64_t>(r.read_bits(4)) - 7);
                    }
                    break;
                case Op::kFieldPathEncodeFinish: count = n; return !r.overflowed();
                case Op::kCount: return false;
            }
        }
        if (!s.ok || r.overflowed() || n >= kMaxPaths) return false;
        if (n == room) {
            storage.resize(std::max<std::size_t>(64, 2 * room));
            out = storage.data();
            room = storage.size();
        }
        // Element by element: a whole-struct copy would load the path in wide words right
        // after the narrow stores that changed it, and stall on the store buffer. Unrolled, as
        // a loop of a variable count becomes a memcpy call.
        static_assert(kMaxFieldPathDepth == 7);
        FieldPath& copy = out[n++];
        copy.last = s.fp.last;
        // Most paths name a field of the class itself: one element, without the switch's jump.
        if (s.fp.last == 0) {
            copy.path[0] = s.fp.path[0];
            continue;
        }
        switch (s.fp.last) {
            case 6: copy.path[6] = s.fp.path[6]; [[fallthrough]];
            case 5: copy.path[5] = s.fp.path[5]; [[fallthrough]];
            case 4: copy.path[4] = s.fp.path[4]; [[fallthrough]];
            case 3: copy.path[3] = s.fp.path[3]; [[fallthrough]];
            case 2: copy.path[2] = s.fp.path[2]; [[fallthrough]];
            case 1: copy.path[1] = s.fp.path[1]; [[fallthrough]];
            default: copy.path[0] = s.fp.path[0];
        }
    }
}

namespace {

constexpr FieldDecoder decoder_of(DecoderKind kind, bool sealed = true) {
    FieldDecoder d;
    d.kind = kind;
    if (sealed) d.seal();
    return d;
}

constinit const FieldDecoder kBoolDecoder = decoder_of(DecoderKind::kBool);
constinit const FieldDecoder kLengthDecoder = decoder_of(DecoderKind::kUnsigned, false);
constinit const FieldDecoder kPolymorphicDecoder = decoder_of(DecoderKind::kPolymorphic);

// The serializer a polymorphic table at the path's first pos+1 elements currently holds, or
// null. Out of line, so that the walk below keeps no value with a text on its stack.
[[gnu::noinline]] const Serializer* polymorphic_serializer(const Field& f, const FieldPath& fp, int pos,
                                                           const FieldState& state) {
    FieldValue type;
    if (!state.get_prefix(fp, pos, type) || type.kind != ValueKind::kUnsigned || type.u == 0) {
        return nullptr;
    }
    if (type.u == 1) return f.serializer;
    if (type.u - 2 < f.polymorphic.size()) {
        return f.polymorphic[static_cast<std::size_t>(type.u - 2)];
    }
    return nullptr;
}

}  // namespace

const FieldDecoder* PathDecoders::find_nested(const FieldPath& fp, const FieldState& state, bool& table_length,
                                              bool sibling) {
    table_length = false;
    // A walk's last step is at the path's last or last but one element, so a sibling takes the
    // same step. The serializers before it stay: an element that chooses a pointer's type is
    // the last of its own path, which has no siblings deeper down.
    const Serializer* s = &root_;
    int pos = 0;
    if (sibling) {
        s = stop_;
        pos = stop_depth_;
    }
    array_ = nullptr;
    while (true) {
        stop_ = s;
        stop_depth_ = pos;
        std::int32_t index = fp.path[pos];
        if (index < 0 || static_cast<std::size_t>(index) >= s->fields.size()) return nullptr;
        const Field& f = *s->fields[static_cast<std::size_t>(index)];
        switch (f.model) {
            case FieldModel::kSimple: return fp.last == pos ? &f.decoder : nullptr;
            case FieldModel::kFixedArray:
                if (fp.last != pos + 1) return nullptr;
                if (fp.path[pos + 1] < 0 || static_cast<std::uint32_t>(fp.path[pos + 1]) >= f.array_count) {
                    return nullptr;
                }
                array_ = &f;
                return &f.decoder;
            case FieldModel::kFixedTable:
                if (f.polymorphic.empty()) {
                    if (fp.last == pos) return &kBoolDecoder;
                    s = f.serializer;
                } else {
                    if (fp.last == pos) return &kPolymorphicDecoder;
                    s = polymorphic_serializer(f, fp, pos, state);
                    if (!s) return nullptr;
                }
                pos += 1;
                break;
            case FieldModel::kVariableArray:
                if (fp.last == pos) {
                    table_length = true;
                    return &kLengthDecoder;
                }
                if (fp.last != pos + 1 || fp.path[pos + 1] < 0) return nullptr;
                array_ = &f;
                return &f.decoder;
            case FieldModel::kVariableTable:
                if (fp.last == pos) {
                    table_length = true;
                    return &kLengthDecoder;
                }
                if (fp.last < pos + 2 || fp.path[pos + 1] < 0) return nullptr;
                s = f.serializer;
                pos += 2;
                break;
        }
    }
}

}  // namespace tickscribe::demo
