#pragma once

// The analysis of one demo: its players, rounds and deaths.

#include <expected>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "demo/reader.h"
#include "output.h"

namespace tickscribe {

using ReaderFactory =
    std::function<std::unique_ptr<demo::DemoReader>(std::istream& demo, const demo::ReaderSettings& settings)>;

struct Analysis {
    std::vector<PlayerInfo> players;          // sorted by name, names unique
    std::map<std::string, RoundData> rounds;  // keyed by the round number in decimal
};

// Reads the demo at demoPath to its end with a reader made by openReader, then removes replayed
// backup rounds. Blocks for the whole read. A demo that ends early yields what was read, with a
// warning on diagnostics; so do the backup-round decisions. Fails with "Error opening demo
// file: ..." or "Error parsing demo: ...".
std::expected<Analysis, std::string> analyze(const std::string& demoPath, const ReaderFactory& openReader,
                                             std::ostream& diagnostics);

}  // namespace tickscribe
