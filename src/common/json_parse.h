#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace reelvane {

// How deep the JSON documents that the program reads from files and peers may nest. Far
// deeper than any of them goes (OBS's scene collections, the deepest, reach about ten
// levels), yet shallow enough that copying, comparing or writing out a parsed document,
// which recurse once per level, stay far from the end of a thread's stack. The page
// bridge refuses page messages past the same cap, so a payload it lets through parses.
inline constexpr int kMaxJsonDepth = 64;

// Hears the members of a top-level JSON object as a scan meets them: each key, then the
// member's value when it is a text (nothing for a value of any other kind). Both may be
// moved from.
class TopLevelMembers {
public:
    virtual void key(std::string& name) = 0;
    virtual void value(std::string* text) = 0;

protected:
    ~TopLevelMembers() = default;
};

struct JsonScan {
    enum class Outcome { Complete, TooDeep, Invalid };
    Outcome outcome;
    bool top_level_object = false;  // the text starts with an object
    std::string syntax_error;       // the parser's message, when Invalid
};

// One pass over `text` as one JSON document that builds nothing and stops at the first
// level of objects and lists deeper than `max_depth`, so a hostile text costs neither
// memory nor stack. `members`, when given, hears the members of a top-level object up to
// where the scan stopped.
JsonScan scan_json(std::string_view text, TopLevelMembers* members = nullptr, int max_depth = kMaxJsonDepth);

// `text` as one JSON document (blanks around it allowed) of at most `max_depth` levels of
// objects and lists, refused by scan_json before anything is built. The error is the
// parser's own message (English, as the parser writes it), or "nested deeper than 64
// levels".
std::expected<nlohmann::json, std::string> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace reelvane
