/*
 * Builds the console command that plays a demo and refuses any path whose text could escape the
 * quoted argument.
 */
#include "game/console_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8_text.h"

namespace reelvane::game {

std::expected<std::string, std::string> playdemo_command(const std::filesystem::path& demo) {
    const std::string text = demo.string();
    // Bytes are compared as unsigned, so UTF-8 bytes from 0x80 up pass, while C0 controls and DEL
    // are refused.
    const bool unsafe = !is_valid_utf8(text) || std::ranges::any_of(text, [](unsigned char c) {
        return c == '"' || c == ';' || c < 0x20 || c == 0x7f;
    });
    if (unsafe || text.empty())
        return std::unexpected(
            fmt::format("ruta de demo no válida para la consola: {}", escape_for_log(path_text(demo))));
    return fmt::format("playdemo \"{}\"", text);
}

}  // namespace reelvane::game
