/*
 * Turns the argument list into a CommandLine in one pass that picks out help, the output option
 * and the first plain argument; a missing output path is then derived from the demo path.
 */
#include "command_line.h"

namespace tickscribe {

std::expected<CommandLine, std::string> parseArgs(std::span<const std::string> args) {
    CommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") return CommandLine{.helpAsked = true};
        if (arg == "-o" || arg == "--output") {
            if (i + 1 == args.size()) return std::unexpected("-o requiere un argumento");
            line.outputPath = args[++i];
        } else if (line.demoPath.empty()) {
            line.demoPath = arg;
        }
    }
    if (line.demoPath.empty()) {
        return std::unexpected(std::string(kUsage));
    }
    if (line.outputPath.empty()) line.outputPath = derivedOutputPath(line.demoPath);
    return line;
}

std::string derivedOutputPath(std::string_view demoPath) {
    std::string_view stem = demoPath;
    // Scanning back, a separator reached before any dot means no extension: "a.b/demo" gives
    // "a.b/demo_analysis.json".
    for (std::size_t i = demoPath.size(); i > 0; --i) {
        const char c = demoPath[i - 1];
        if (c == '/' || c == '\\') break;
        if (c == '.') {
            stem = demoPath.substr(0, i - 1);
            break;
        }
    }
    return std::string(stem) + "_analysis.json";
}

}  // namespace tickscribe
