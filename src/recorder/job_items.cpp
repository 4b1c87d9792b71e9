/*
 * Tolerant readers for the JSON items a page sends, plus Unicode trimming and saturating
 * arithmetic. Every reader goes through item_key, which yields null for a non-object or missing
 * key, and integer readers go through json_integer, which accepts only integer numbers in the
 * signed 64-bit range; each caller picks its own default. Trimming decodes UTF-8 by hand so
 * multi-byte white space such as U+3000 is removed as well as ASCII.
 */
#include "recorder/job_items.h"

#include <limits>

namespace reelvane::recorder {

using nlohmann::json;

// Round, and any value outside the listed enumerators, falls through to "round".
std::string_view mode_name(RecordingJobMode mode) {
    switch (mode) {
        case RecordingJobMode::PointOfView: return "pov";
        case RecordingJobMode::DeathAnalysis: return "death";
        case RecordingJobMode::Round: break;
    }
    return "round";
}

std::optional<std::int64_t> json_integer(const json& value) {
    // Unsigned numbers also count as integers in nlohmann::json, hence the exclusion. For example,
    // 18446744073709551615 exceeds INT64_MAX and gives nullopt; 3.0 is a float and gives nullopt
    // too.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(unsigned_value);
    }
    return std::nullopt;
}

// A non-object item, such as an array or a string, reads as having no keys.
const json* item_key(const json& item, std::string_view key) {
    if (!item.is_object()) return nullptr;
    auto it = item.find(key);
    return it == item.end() ? nullptr : &*it;
}

std::optional<std::string> item_text(const json& item, std::string_view key) {
    const json* value = item_key(item, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> item_integer(const json& item, std::string_view key) {
    const json* value = item_key(item, key);
    return value ? json_integer(*value) : std::nullopt;
}

std::int64_t item_int(const json& item, std::string_view key) {
    const json* value = item_key(item, key);
    return value ? json_integer(*value).value_or(0) : 0;
}

json item_queue_id(const json& item) {
    const json* value = item_key(item, "queue_id");
    // Returns a copy of the value of any JSON type; it is not checked.
    return value ? *value : json(nullptr);
}

std::optional<std::string> item_demo_link(const json& item) {
    auto link = item_text(item, "demo_link");
    // "downloaded" marks a demo that is already local.
    if (!link || link->empty() || *link == "downloaded") return std::nullopt;
    return link;
}

std::string item_demo_path(const json& item) {
    // "demo_file" wins only when it is a string; a non-string value falls back to "demo".
    if (auto file = item_text(item, "demo_file")) return *file;
    return item_text(item, "demo").value_or("");
}

namespace {

// The code point of the UTF-8 sequence starting at `at` and its length; a byte that
// starts no valid sequence reads as itself with length 1 (it is never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // The length comes from the lead byte: below 0x80 gives 1, 0xC0 and up gives 2, 0xE0 and up
    // gives 3, 0xF0 and up gives 4. Continuation bytes 0x80–0xBF give 0.
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    // An invalid lead byte, or a sequence cut off by the end of the text, yields U+FFFD with
    // length 1, which is not white space.
    if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
    // The mask keeps the lead byte's payload bits. For C2 A0, length 2 masks with 0x1F to give
    // 0x02, and the loop gives (0x02<<6)|0x20 = 0xA0, the no-break space.
    char32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        code = (code << 6) | (next & 0x3F);
    }
    return {code, length};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Leading white space is skipped first; then `end` follows the byte after the last non-space code
// point, so trailing space is dropped without decoding backwards. Example: C2 A0 'a' 'b' ' ' gives
// start 2 and end 4, so the result is "ab".
std::string trim_unicode_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [code, length] = decode_at(text, start);
        if (!is_unicode_space(code)) break;
        start += length;
    }
    // `end` starts at `start`, so text made only of white space gives the empty string.
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        auto [code, length] = decode_at(text, at);
        at += length;
        if (!is_unicode_space(code)) end = at;
    }
    return std::string(text.substr(start, end - start));
}

std::optional<std::string> item_custom_name(const json& item) {
    auto text = item_text(item, "custom_filename");
    if (!text) return std::nullopt;
    auto trimmed = trim_unicode_space(*text);
    // A name made only of white space counts as no name.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Adding can only overflow in the direction of b's sign, so a positive b clamps to the maximum.
// For example, INT64_MAX + 1 gives INT64_MAX.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Subtracting a negative b can only overflow upward, and a positive b downward.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (!__builtin_mul_overflow(a, b, &out)) return out;
    // The clamp follows the sign the true product would have. For example, INT64_MIN × -1 gives
    // INT64_MAX.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace reelvane::recorder
