/*
 * Reads one demo file through a reader built by the caller's factory, with an Analyzer listening
 * to the reader's events, then cleans the collected rounds into an Analysis. The steps run in a
 * fixed order: open, read to the end, finish the last round, sort by round number, drop backup
 * rounds, copy out players and rounds.
 */
#include "analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <utility>

#include "analyzer.h"
#include "backup_rounds.h"

namespace tickscribe {
namespace {

constexpr std::size_t kReadBufferSize = 1 << 20;

}  // namespace

std::expected<Analysis, std::string> analyze(const std::string& demoPath, const ReaderFactory& openReader,
                                             std::ostream& diagnostics) {
    std::vector<char> buffer(kReadBufferSize);
    std::ifstream file;
    // The buffer is installed before the file is opened and before any read. It is declared before
    // the stream, so it is destroyed after it.
    file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // Cleared so that a failed open reports its own error and not a stale one. If errno stays
    // zero, the generic text is used.
    errno = 0;
    file.open(demoPath, std::ios::binary);
    if (!file.is_open()) {
        const int error = errno;
        return std::unexpected(fmt::format("Error opening demo file: {}: {}", demoPath,
                                           error ? std::strerror(error) : "cannot open file"));
    }

    demo::ReaderSettings settings;
    settings.entity_decode_errors = demo::EntityDecodeErrors::kTolerate;
    settings.message_queue_size = -1;
    std::unique_ptr<demo::DemoReader> reader = openReader(file, settings);
    // The Analyzer registers its handlers here, before read_to_end, so no event of the demo is
    // missed.
    Analyzer analyzer(*reader);

    demo::ReadResult read;
    try {
        read = reader->read_to_end();
    } catch (const std::exception& e) {
        // An exception is treated like a failed read, so both produce the same "Error parsing
        // demo" result.
        read = {demo::ReadStatus::kFailed, e.what()};
    }
    if (read.status == demo::ReadStatus::kFailed) {
        // The reader holds a reference to the stream, so it is released before the file is closed.
        reader.reset();
        file.close();
        return std::unexpected(fmt::format("Error parsing demo: {}", read.message));
    }
    if (read.status == demo::ReadStatus::kTruncated) {
        diagnostics << "Warning: demo terminó inesperadamente, usando data parcial\n";
    }
    analyzer.finishLastRound();

    std::vector<RoundRef> rounds = analyzer.rounds();
    std::stable_sort(rounds.begin(), rounds.end(), lessRoundNumber);
    rounds = filterBackupRounds(std::move(rounds), analyzer.sideSwitchTicks(), diagnostics);

    Analysis analysis;
    analysis.players = analyzer.players();
    for (const RoundRef& round : rounds) {  // the records are not used after this
        // The map orders its keys as text, so rounds 1, 2 and 10 come out as "1", "10", "2".
        analysis.rounds[std::to_string(round->roundNumber)] =
            RoundData{round->roundNumber, round->freezeEnd, round->end, std::move(round->deaths)};
    }
    reader.reset();
    file.close();
    return analysis;
}

}  // namespace tickscribe
