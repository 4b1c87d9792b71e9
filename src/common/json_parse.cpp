/*
 * Checks JSON nesting depth before a document is built. CappedScan is a SAX handler that counts
 * depth and stops the parse once it passes the cap. It also reports keys and values at depth 1 to
 * an optional TopLevelMembers. scan_json maps the result to an outcome, and parse_json runs that
 * scan before the real parse, so an over-deep text never reaches the tree builder.
 */
#include "common/json_parse.h"

#include <fmt/format.h>

namespace reelvane {

namespace {

using Json = nlohmann::json;

// Follows the nesting of a JSON text without keeping any of it; only the members of a
// top-level object reach `members`.
class CappedScan {
public:
    CappedScan(int max_depth, TopLevelMembers* members) : max_depth_(max_depth), members_(members) {}

    bool too_deep() const { return too_deep_; }
    bool top_level_object() const { return top_level_object_; }
    std::string& syntax_error() { return syntax_error_; }

    // The content of a scalar is discarded, except a string's text, which is passed on at depth 1.
    bool null() { return value(nullptr); }
    bool boolean(bool) { return value(nullptr); }
    bool number_integer(Json::number_integer_t) { return value(nullptr); }
    bool number_unsigned(Json::number_unsigned_t) { return value(nullptr); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return value(nullptr); }
    bool binary(Json::binary_t&) { return value(nullptr); }
    bool string(Json::string_t& text) { return value(&text); }
    bool start_object(std::size_t) {
        // A depth of 0 when an object opens means that object is the root.
        if (depth_ == 0) top_level_object_ = true;
        return open();
    }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& name) {
        // Keys at depth 1 are the members of a top-level object.
        if (depth_ == 1 && members_) members_->key(name);
        return true;
    }
    // Returning false stops sax_parse, and the exception's text is kept for parse_json's error.
    bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
        syntax_error_ = error.what();
        return false;
    }

private:
    bool value(Json::string_t* text) {
        if (depth_ == 1 && members_) members_->value(text);
        return true;
    }
    bool open() {
        // An object or array that is a top-level member's value is reported as a value with no
        // text before the depth grows.
        if (depth_ == 1 && members_) members_->value(nullptr);
        // With max_depth 2, "[[1]]" reaches depth 2 and passes, while "[[[1]]]" reaches 3 and
        // stops the parse with too_deep set.
        if (++depth_ <= max_depth_) return true;
        too_deep_ = true;
        return false;
    }
    bool close() {
        --depth_;
        return true;
    }

    int max_depth_;
    TopLevelMembers* members_;
    int depth_ = 0;
    bool too_deep_ = false;
    bool top_level_object_ = false;
    std::string syntax_error_;
};

}  // namespace

JsonScan scan_json(std::string_view text, TopLevelMembers* members, int max_depth) {
    CappedScan scan(max_depth, members);
    const bool complete = Json::sax_parse(text.begin(), text.end(), &scan);
    // A stopped parse counts as TooDeep only when the depth cap stopped it; any other stop is
    // Invalid.
    const auto outcome = complete          ? JsonScan::Outcome::Complete
                         : scan.too_deep() ? JsonScan::Outcome::TooDeep
                                           : JsonScan::Outcome::Invalid;
    return JsonScan{outcome, scan.top_level_object(), std::move(scan.syntax_error())};
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, int max_depth) {
    auto scan = scan_json(text, nullptr, max_depth);
    switch (scan.outcome) {
        case JsonScan::Outcome::TooDeep: return std::unexpected(fmt::format("nested deeper than {} levels", max_depth));
        case JsonScan::Outcome::Invalid: return std::unexpected(std::move(scan.syntax_error));
        case JsonScan::Outcome::Complete: break;
    }
    // The scan has read the same text with the same grammar, so this parse succeeds.
    return Json::parse(text);
}

}  // namespace reelvane
