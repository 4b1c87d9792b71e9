#include "capture/srt_address.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "common/ascii.h"

namespace reelvane::capture {

namespace {

constexpr std::string_view kInvalid = "dirección SRT no válida (se espera srt://host:puerto[?opciones])";

bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }

}  // namespace

std::expected<void, std::string> check_srt_address(std::string_view address) {
    const auto bad = [] { return std::unexpected(std::string(kInvalid)); };
    // This test runs over the whole address, query included, so no later step has to deal with a
    // blank.
    if (std::ranges::any_of(address, [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7F;
        }))
        return bad();
    constexpr std::string_view scheme = "srt://";
    if (!address.starts_with(scheme)) return bad();
    std::string_view rest = address.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find('?'));
    std::size_t colon;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        // close < 3 demands at least two characters between the brackets: "[::]" has close 3 and
        // passes, while "[:]" has close 2 and fails.
        if (close == std::string_view::npos || close < 3) return bad();
        auto inside = authority.substr(1, close - 1);
        if (!std::ranges::all_of(
                inside, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
            return bad();
        if (close + 1 >= authority.size() || authority[close + 1] != ':') return bad();
        colon = close + 1;
    } else {
        colon = authority.rfind(':');
        if (colon == std::string_view::npos || colon == 0) return bad();
        if (!std::ranges::all_of(authority.substr(0, colon), host_char)) return bad();
    }
    auto port_text = authority.substr(colon + 1);
    unsigned port = 0;
    // from_chars into unsigned takes no sign and stops at the first non-digit. The end check then
    // refuses "9000x", and the range test refuses 0 and values such as 70000.
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535)
        return bad();
    return {};
}

// Without a "?", find gives npos and substr keeps the whole address.
std::string srt_for_log(std::string_view address) { return std::string(address.substr(0, address.find('?'))); }

std::string redact_stream_secrets(std::string_view text) {
    static constexpr std::array<std::string_view, 2> keys = {"passphrase=", "streamid="};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Keys are tried at every position, even inside a longer word, so
        // "?passphrase=abc&latency=20" becomes "?passphrase=***&latency=20".
        auto key =
            std::ranges::find_if(keys, [&](std::string_view k) { return starts_with_nocase(text.substr(i), k); });
        if (key == keys.end()) {
            out += text[i++];
            continue;
        }
        out.append(text.substr(i, key->size()));
        out += "***";
        i += key->size();
        // The value runs to the end of the parameter: the next option, or the end of the
        // address (a blank or a control character, which no accepted address holds).
        while (i < text.size() && text[i] != '&' && static_cast<unsigned char>(text[i]) > 0x20 && text[i] != 0x7F) ++i;
    }
    return out;
}

}  // namespace reelvane::capture
