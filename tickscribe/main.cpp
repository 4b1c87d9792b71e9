// tickscribe: analyses one CS2 demo and writes its players, rounds and deaths as JSON.

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "analysis.h"
#include "command_line.h"
#include "demo/reader.h"
#include "output.h"
#include "output_file.h"

int main(int argc, char** argv) {
    using namespace tickscribe;
    // The program name is left out, so parseArgs sees only the arguments.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto line = parseArgs(args);
    if (!line) {
        std::cerr << line.error() << '\n';
        return 1;
    }
    if (line->helpAsked) {
        std::cout << kUsage << '\n';
        return 0;
    }
    // Writing the analysis over the demo would destroy the demo.
    if (namesSameFile(line->demoPath, line->outputPath)) {
        std::cerr << "Error writing output file: the output path is the demo file itself: " << line->outputPath << '\n';
        return 1;
    }

    // The analysis gets std::cerr as its diagnostic stream.
    auto analysis = analyze(line->demoPath, demo::open_demo_reader, std::cerr);
    Output output;
    // A failed analysis still produces a document, carrying its error message instead of players
    // and rounds.
    if (analysis) {
        output.PlayersInfo = std::move(analysis->players);
        output.RoundData = std::move(analysis->rounds);
    } else {
        output.ErrorMessage = analysis.error();
    }
    const std::string text = serializeOutput(output);

    // The file is written before anything is printed, so a write failure prints no JSON and exits
    // with 1.
    if (const auto written = writeOutputFile(line->outputPath, text); !written) {
        std::cerr << "Error writing output file: " << written.error() << '\n';
        return 1;
    }
    std::cout << text << '\n' << std::flush;
    std::cerr << "Analysis written to: " << line->outputPath << '\n';
    // Exit status 1 marks a failed analysis even though its error document was written and
    // printed.
    return analysis ? 0 : 1;
}
