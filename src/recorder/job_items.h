#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace reelvane::recorder {

// The kind of a recording job, fixed for its whole queue.
enum class RecordingJobMode : std::uint8_t { Round = 0, PointOfView = 1, DeathAnalysis = 2 };

// "round", "pov" or "death", as the job debug log names the mode.
std::string_view mode_name(RecordingJobMode mode);

// A job item is kept as the JSON value the page sent. Readers never reject an item: a
// key that is missing or of another JSON type gives the reader's default, and an item
// that is not an object reads as one without keys.

// A JSON integer: a number without fraction that fits a signed 64-bit value.
std::optional<std::int64_t> json_integer(const nlohmann::json& value);

// The value of `key` when `item` is an object holding it; null otherwise.
const nlohmann::json* item_key(const nlohmann::json& item, std::string_view key);
std::optional<std::string> item_text(const nlohmann::json& item, std::string_view key);
std::optional<std::int64_t> item_integer(const nlohmann::json& item, std::string_view key);

// `key` read as an integer; 0 in every other case (missing, float, text, boolean, above
// the signed 64-bit range, item not an object).
std::int64_t item_int(const nlohmann::json& item, std::string_view key);

// The item's "queue_id" unchanged; null when absent or the item is not an object.
nlohmann::json item_queue_id(const nlohmann::json& item);

// The item's "demo_link" when the demo must be fetched; nothing when it is missing, not
// a text, empty or "downloaded" (the demo is already local).
std::optional<std::string> item_demo_link(const nlohmann::json& item);

// The local demo path: "demo_file", else "demo", else the empty text.
std::string item_demo_path(const nlohmann::json& item);

// "custom_filename" trimmed of Unicode white space, when that leaves something.
std::optional<std::string> item_custom_name(const nlohmann::json& item);

// `text` without the Unicode white space at both ends.
std::string trim_unicode_space(std::string_view text);

// Saturating signed 64-bit arithmetic for values the page supplies (ticks, seconds).
std::int64_t sat_add(std::int64_t a, std::int64_t b);
std::int64_t sat_sub(std::int64_t a, std::int64_t b);
std::int64_t sat_mul(std::int64_t a, std::int64_t b);

}  // namespace reelvane::recorder
