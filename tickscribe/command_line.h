#pragma once

// tickscribe's command line: "tickscribe <path_to_demo> [-o output.json]".

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tickscribe {

inline constexpr std::string_view kUsage = "Uso: tickscribe <path_to_demo> [-o output.json]";

struct CommandLine {
    std::string demoPath;
    std::string outputPath;
    // "-h" or "--help" was given: the usage line is all that is asked for, and the paths are
    // left empty.
    bool helpAsked = false;
};

// Takes the arguments without the program's name. The first plain argument is the demo; "-o" or
// "--output" takes the next one as the output path (the last one given wins). Without an output
// path (or with an empty one) the path is derived from the demo path. "-h" or "--help" anywhere
// but after "-o" asks for the usage line instead (a demo of that name is given as "./--help").
// Fails with the usage line or "-o requiere un argumento".
std::expected<CommandLine, std::string> parseArgs(std::span<const std::string> args);

// The demo path without its extension, followed by "_analysis.json". The extension starts at the
// last "." after the last "/" or "\".
std::string derivedOutputPath(std::string_view demoPath);

}  // namespace tickscribe
