/*
 * Reads a JSON window description into a WindowConfig. The label is required and must be non-empty
 * text; every other key goes through a small reader that leaves the default in place when the key
 * is absent and returns an error naming the key when its type is wrong. The file also holds the
 * hex colour parser used to validate the background colour, and the event-name character check.
 */
#include <fmt/format.h>
#include <cmath>

#include "webview/color.h"
#include "webview/shell.h"

namespace reelvane::webview {

namespace {

// Returns -1 for any character that is not a hex digit, which is how parse_color detects bad
// input.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using Json = nlohmann::json;

std::expected<void, std::string> wrong_kind(std::string_view key, std::string_view kind) {
    return std::unexpected(fmt::format("window description: \"{}\" must be {}", key, kind));
}

// An absent key returns success without touching `out`, so the caller's default stays.
std::expected<void, std::string> read_text(const Json& d, std::string_view key, std::string& out) {
    auto it = d.find(key);
    if (it == d.end()) return {};
    if (!it->is_string()) return wrong_kind(key, "a text");
    out = it->get<std::string>();
    return {};
}

std::expected<void, std::string> read_flag(const Json& d, std::string_view key, bool& out) {
    auto it = d.find(key);
    if (it == d.end()) return {};
    if (!it->is_boolean()) return wrong_kind(key, "true or false");
    out = it->get<bool>();
    return {};
}

// Fractions are accepted and rounded to the nearest integer, halves away from zero: 799.5 becomes
// 800. NaN, infinity, and values below 1 or above 100000 are refused.
std::expected<void, std::string> read_size(const Json& d, std::string_view key, std::optional<int>& out) {
    auto it = d.find(key);
    if (it == d.end()) return {};
    if (!it->is_number()) return wrong_kind(key, "a number");
    double value = it->get<double>();
    if (!std::isfinite(value) || value < 1 || value > 100000) return wrong_kind(key, "a size from 1 to 100000");
    out = static_cast<int>(std::lround(value));
    return {};
}

}  // namespace

// The short forms #RGB and #RGBA repeat each digit: "#F80" gives channels 0xFF, 0x88 and 0x00,
// that is 1.0, 136/255 and 0, with alpha left at 1. Six digits give three channels and eight give
// four.
std::optional<Rgba> parse_color(std::string_view text) {
    if (!text.starts_with('#')) return std::nullopt;
    text.remove_prefix(1);
    bool shorthand = text.size() == 3 || text.size() == 4;
    if (!shorthand && text.size() != 6 && text.size() != 8) return std::nullopt;
    std::size_t step = shorthand ? 1 : 2;
    double channels[4] = {1, 1, 1, 1};
    // `i` counts channels; `i * step` is the offset of that channel's first digit, so six digits
    // run i = 0 to 2.
    for (std::size_t i = 0; i * step < text.size(); ++i) {
        int high = hex_digit(text[i * step]);
        int low = shorthand ? high : hex_digit(text[i * step + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        channels[i] = (high * 16 + low) / 255.0;
    }
    return Rgba{channels[0], channels[1], channels[2], channels[3]};
}

std::expected<WindowConfig, std::string> window_config_from_json(const nlohmann::json& d) {
    if (!d.is_object()) return std::unexpected("window description: not a JSON object");
    WindowConfig config;
    auto label = d.find("label");
    if (label == d.end()) return std::unexpected("window description: \"label\" is missing");
    if (!label->is_string() || label->get_ref<const std::string&>().empty())
        return std::unexpected("window description: \"label\" must be a non-empty text");
    config.label = label->get<std::string>();

    // Width and height go through optionals so read_size can be reused for them; the defaults 800
    // and 600 survive when the keys are absent.
    std::optional<int> width = config.width, height = config.height;
    std::string url_text;
    // The elements of a braced list are evaluated left to right before the loop starts, so every
    // reader runs and may write its field. The error reported is the first failing key in list
    // order.
    for (auto step : {read_text(d, "title", config.title), read_size(d, "width", width), read_size(d, "height", height),
                      read_size(d, "minWidth", config.min_width), read_size(d, "minHeight", config.min_height),
                      read_flag(d, "resizable", config.resizable), read_flag(d, "fullscreen", config.fullscreen),
                      read_flag(d, "maximized", config.maximized), read_flag(d, "decorations", config.decorations),
                      read_flag(d, "visible", config.visible), read_text(d, "backgroundColor", config.background_color),
                      read_text(d, "url", url_text)}) {
        if (!step) return std::unexpected(step.error());
    }
    config.width = *width;
    config.height = *height;
    // The colour is checked after reading, so the default value is checked as well; an unparsable
    // text fails the whole description.
    if (!parse_color(config.background_color))
        return std::unexpected(fmt::format("window description: \"backgroundColor\" {:?} is not a #RRGGBB colour",
                                           config.background_color));
    // The url is set whenever the key is present, so "url": "" gives an empty address, not the
    // embedded page.
    if (d.contains("url")) config.url = url_text;
    return config;
}

// An empty name is refused; otherwise every byte must be an ASCII letter or digit, '-', '/', ':'
// or '_'.
bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace reelvane::webview
