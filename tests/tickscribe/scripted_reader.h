#pragma once

// A demo reader that plays a table of steps instead of parsing a file: events, game state and
// entity property changes, each at a tick.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "analysis.h"
#include "demo/reader.h"

namespace tickscribe::testing {

enum class Team { kNone, kCT, kT };

enum class Fire {
    kMatchStart,
    kRoundStart,
    kTeamSideSwitch,
    kFreezetimeEnd,
    kRoundEnd,
    kRoundEndOfficial,
};

// A kill; participants are named by their key (0: absent).
struct Kill {
    std::optional<std::string> weapon;
    int victim = 0;
    int killer = 0;
};
struct Warmup {
    bool on = true;
};
// Sets the team entity's "m_iScore" (the entity appears on first use).
struct Score {
    Team team;
    int score;
};
struct Clan {
    Team team;
    std::string name;
};
// A new participant, added at the end of the reader's participant order.
struct Join {
    int key;
    std::int64_t entityID;
    std::string name;
    std::uint64_t steamID64 = 0;
    Team team = Team::kNone;
};
// A CCSPlayerController entity with "m_iszPlayerName" and "m_steamID" is created.
struct CreateController {
    std::int64_t entityID;
};
// A controller property changes.
struct Change {
    std::int64_t entityID;
    std::string property;
    demo::PropertyValue value;
};
// The reading stops here with this result.
struct Stop {
    demo::ReadStatus status;
    std::string message;
};

using Action = std::variant<Fire, Kill, Warmup, Score, Clan, Join, CreateController, Change, Stop>;

struct Step {
    std::int64_t tick;
    Action action;
};

enum class ControllerClass { kPresent, kAbsent };

struct Script {
    std::vector<Step> steps;
    ControllerClass controllers = ControllerClass::kPresent;
};

std::unique_ptr<demo::DemoReader> makeScriptedReader(Script script);

// A factory for analyze() that ignores the stream and plays script.
ReaderFactory scriptedFactory(Script script);

}  // namespace tickscribe::testing
