#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace reelvane::game {

// `playdemo "<demo path>"`. The game's console splits a line at ";" and ends a quoted
// argument at the next double quote, so a path holding a double quote, a semicolon or
// any control character (line breaks included) would smuggle in commands of its own:
// such a path is refused with "ruta de demo no válida para la consola: <path>", as is a
// path that is not valid UTF-8.
std::expected<std::string, std::string> playdemo_command(const std::filesystem::path& demo);

}  // namespace reelvane::game
