#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace reelvane {

// How deep the JSON documents that the program reads from files and peers may nest. Far
// deeper than any of them goes (OBS's scene collections, the deepest, reach about ten
// levels), yet shallow enough that copying, comparing or writing out a parsed document,
// which recurse once per level, stay far from the end of a thread's stack.
inline constexpr int kMaxJsonDepth = 64;

// `text` as one JSON document (blanks around it allowed) of at most `max_depth` levels of
// objects and lists. A first pass that builds nothing stops at the first level too deep,
// so a hostile text costs neither memory nor stack. The error is the parser's own
// message (English, as the parser writes it), or "nested deeper than 64 levels".
std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      int max_depth = kMaxJsonDepth);

}  // namespace reelvane
