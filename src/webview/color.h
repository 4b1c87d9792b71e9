#pragma once

#include <optional>
#include <string_view>

namespace reelvane::webview {

// A colour with channels from 0 to 1.
struct Rgba {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

// Reads "#RGB", "#RGBA", "#RRGGBB" or "#RRGGBBAA"; nothing for any other text.
std::optional<Rgba> parse_color(std::string_view text);

}  // namespace reelvane::webview
