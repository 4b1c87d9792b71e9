#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// Text rules of protocols, host names, Windows image names and configuration files: ASCII
// characters only, the same under every locale (GTK sets the user's locale, where
// std::tolower may map 'I' elsewhere).
namespace reelvane {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

constexpr bool equals_nocase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

constexpr bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_nocase(text.substr(0, prefix.size()), prefix);
}

constexpr bool ends_with_nocase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && equals_nocase(text.substr(text.size() - suffix.size()), suffix);
}

// `text` without the white space of the C locale at either end: space, tab, line feed,
// vertical tab, form feed and carriage return.
constexpr std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace reelvane
