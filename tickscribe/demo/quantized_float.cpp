/*
 * Builds and decodes quantised floats: a value in the range from low to high is sent as an
 * unsigned code of bit_count bits, and optional flags add single bits that stand for exactly low,
 * high or zero. create() checks the flags with validate_flags(), then narrows or widens the range
 * for rounding and integer encoding. It then derives the two multipliers with
 * assign_multipliers(), and finally drops any flag whose value quantize() already reproduces
 * exactly. decode() reads one value from a BitReader using the fields that create() settled.
 */
#include <cmath>

#include "demo/serializers.h"

namespace tickscribe::demo {
namespace {

// In decode() each of the first three flags costs one bit that, when set, yields exactly low, high
// or zero. kEncodeIntegers instead widens the range to a power of two.
constexpr std::uint32_t kRoundDown = 1u << 0;
constexpr std::uint32_t kRoundUp = 1u << 1;
constexpr std::uint32_t kEncodeZero = 1u << 2;
constexpr std::uint32_t kEncodeIntegers = 1u << 3;

}  // namespace

// The arithmetic below is single precision throughout, as the engine's encoder is: the flags
// that survive depend on exact float results.

bool QuantizedFloat::validate_flags() {
    if (flags == 0) return true;
    // When low is zero and rounds down exactly, the zero bit would only repeat the low bit; the
    // same holds for high with rounding up.
    if ((low == 0.0f && (flags & kRoundDown)) || (high == 0.0f && (flags & kRoundUp))) {
        flags &= ~kEncodeZero;
    }
    // Zero at an end of the range is encoded through that end's rounding bit instead of a separate
    // zero bit.
    if (low == 0.0f && (flags & kEncodeZero)) {
        flags |= kRoundDown;
        flags &= ~kEncodeZero;
    }
    if (high == 0.0f && (flags & kEncodeZero)) {
        flags |= kRoundUp;
        flags &= ~kEncodeZero;
    }
    // A range that excludes zero never produces zero, so its bit is dropped.
    if (low > 0.0f || high < 0.0f) flags &= ~kEncodeZero;
    if (flags & kEncodeIntegers) flags &= ~(kRoundUp | kRoundDown | kEncodeZero);
    // False only when both rounding bits remain, which create() reports as a failure.
    return (flags & (kRoundDown | kRoundUp)) != (kRoundDown | kRoundUp);
}

bool QuantizedFloat::assign_multipliers(std::uint32_t steps) {
    float range = high - low;
    // The largest code, for example 255 for 8 bits.
    std::uint32_t high_value = bit_count == 32 ? 0xfffffffeu : (1u << bit_count) - 1;
    float high_mul;
    // A zero range cannot be divided by, so the multiplier falls back to the largest code.
    if (std::fabs(range) <= 0.0f) {
        high_mul = static_cast<float>(high_value);
    } else {
        high_mul = static_cast<float>(high_value) / range;
    }
    // The double comparison catches products above the exact code, since converting high_value to
    // float can round it upward.
    auto too_large = [&](float mul) {
        float product = mul * range;
        return product > static_cast<float>(high_value) ||
               static_cast<double>(product) > static_cast<double>(high_value);
    };
    if (too_large(high_mul)) {
        // Tries smaller multipliers in turn and keeps the first that fits. If none fits, the last
        // one tried stays.
        for (float m : {0.9999f, 0.99f, 0.9f, 0.8f, 0.7f}) {
            high_mul = static_cast<float>(high_value) / range * m;
            if (!too_large(high_mul)) break;
        }
    }
    high_low_mul = high_mul;
    // Maps a code back to a fraction of the range. With 8 bits, steps is 256, so code 255 times
    // 1/255 gives exactly 1, which is high.
    dec_mul = 1.0f / static_cast<float>(steps - 1);
    return high_low_mul != 0.0f && std::isfinite(high_low_mul);
}

float QuantizedFloat::quantize(float value) const {
    if (value < low) return low;
    if (value > high) return high;
    float scaled = (value - low) * high_low_mul;
    // The conversion matches the engine's unsigned truncation; out-of-range values cannot
    // occur after the clamp above, but guard against NaN and overflow anyway.
    std::uint32_t i = 0;
    // Truncation, so with 8 bits over 0..255 the value 3.7 gives code 3, which is returned as 3.
    if (scaled >= 0.0f && scaled < 4294967296.0f) i = static_cast<std::uint32_t>(scaled);
    return low + (high - low) * (static_cast<float>(i) * dec_mul);
}

Result<QuantizedFloat> QuantizedFloat::create(std::int32_t bits, std::int32_t flag_bits, float lo, float hi) {
    QuantizedFloat q;
    // Bit counts outside 1..31 mean a raw 32-bit float; no flags or range are kept.
    if (bits <= 0 || bits >= 32) {
        q.no_scale = true;
        q.bit_count = 32;
        return q;
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        return Failure{"quantised float with a non-finite range"};
    }
    q.bit_count = static_cast<std::uint32_t>(bits);
    q.low = lo;
    q.high = hi;
    q.flags = static_cast<std::uint32_t>(flag_bits);
    if (!q.validate_flags()) return Failure{"quantised float rounds both up and down"};

    std::uint32_t steps = 1u << q.bit_count;
    // With 8 bits over 0..256, the offset is 1 and high becomes 255, so the top code lands below
    // the old high, which the round-down bit is never used for.
    if (q.flags & kRoundDown) {
        float range = q.high - q.low;
        q.offset = range / static_cast<float>(steps);
        q.high -= q.offset;
    } else if (q.flags & kRoundUp) {
        float range = q.high - q.low;
        q.offset = range / static_cast<float>(steps);
        q.low += q.offset;
    }

    if (q.flags & kEncodeIntegers) {
        float delta = q.high - q.low;
        if (delta < 1.0f) delta = 1.0f;
        // For low 0 and high 100, delta_log2 is ceil(6.64) = 7 and range2 is 128. Starting at 4
        // bits, bc grows to 8, the first count where 2^bc exceeds 128. The offset is then 0.5 and
        // high becomes 127.5.
        double delta_log2 = std::ceil(std::log2(static_cast<double>(delta)));
        // The negated test also rejects NaN.
        if (!(delta_log2 >= 0.0 && delta_log2 < 31.0)) {
            return Failure{"quantised integer range too large"};
        }
        std::uint64_t range2 = std::uint64_t{1} << static_cast<unsigned>(delta_log2);
        std::uint32_t bc = q.bit_count;
        while ((std::uint64_t{1} << bc) <= range2) ++bc;
        if (bc > 31) return Failure{"quantised integer range too large"};
        if (bc > q.bit_count) {
            q.bit_count = bc;
            steps = 1u << q.bit_count;
        }
        q.offset = static_cast<float>(range2) / static_cast<float>(steps);
        q.high = q.low + static_cast<float>(range2) - q.offset;
    }

    if (!q.assign_multipliers(steps)) return Failure{"quantised float with an empty range"};

    // A flag whose value the plain code already reproduces exactly would waste a bit, so it is
    // dropped.
    if ((q.flags & kRoundDown) && q.quantize(q.low) == q.low) q.flags &= ~kRoundDown;
    if ((q.flags & kRoundUp) && q.quantize(q.high) == q.high) q.flags &= ~kRoundUp;
    if ((q.flags & kEncodeZero) && q.quantize(0.0f) == 0.0f) q.flags &= ~kEncodeZero;
    return q;
}

// The flag bits are read in the order round down, round up, zero, and each is present only when
// its flag survived create().
float QuantizedFloat::decode(BitReader& r) const {
    if (no_scale) return r.read_float();
    if ((flags & kRoundDown) && r.read_bit()) return low;
    if ((flags & kRoundUp) && r.read_bit()) return high;
    if ((flags & kEncodeZero) && r.read_bit()) return 0.0f;
    return low + (high - low) * static_cast<float>(r.read_bits(bit_count)) * dec_mul;
}

}  // namespace tickscribe::demo
