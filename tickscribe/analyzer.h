#pragma once

// The analysis state of one demo while it is read: the handlers of the reader's events, the
// players seen as killer or victim and the rounds stored so far.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "demo/reader.h"
#include "output.h"
#include "round_state.h"

namespace tickscribe {

class Analyzer {
public:
    // Registers the event handlers on reader, which must outlive this object's use by it.
    explicit Analyzer(demo::DemoReader& reader);
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    // After the reading: stores a round whose end was seen but whose official end never came,
    // without the deaths after its end.
    void finishLastRound();

    // Stored rounds, in the order in which they finished.
    const std::vector<RoundRef>& rounds() const { return rounds_; }
    const std::set<std::int64_t>& sideSwitchTicks() const { return sideSwitchTicks_; }
    // One entry per name seen as killer or victim, sorted by name (byte order).
    std::vector<PlayerInfo> players() const;

private:
    struct playerData {
        std::uint64_t steamID64 = 0;
        std::int64_t entityID = 0;
        std::string clan;
        std::string name;
    };

    std::int64_t tick();
    bool warmup();
    int teamScore(demo::TeamState& team);

    void onDataTablesParsed();
    void onControllerCreated(demo::Entity& entity);
    demo::Participant* findPlayerByEntity(std::int64_t entityID);
    void onPlayerNameUpdate(std::int64_t entityID, const demo::PropertyValue& value);
    void onSteamIDUpdate(std::int64_t entityID, const demo::PropertyValue& value);
    void recordPlayer(const demo::Participant* p);
    void onMatchStart();
    void onRoundStart();
    void onTeamSideSwitch();
    void onFreezetimeEnd();
    void onRoundEnd();
    void onRoundEndOfficial();
    void onKill(const demo::KillEvent& kill);

    demo::DemoReader& reader_;
    std::map<std::string, playerData> playersMap_;
    std::vector<RoundRef> rounds_;
    RoundRef currentRound_;
    RoundRef liveRound_;     // collects deaths until the round is officially over
    RoundRef lastRoundEnd_;  // ended but not yet stored
    std::int64_t roundNum_ = 0;
    std::set<std::int64_t> sideSwitchTicks_;
    // Kills by the world whose attacker text equals the victim text, counted per tick over the
    // whole demo: all that the restart detection needs of the kills.
    std::map<std::int64_t, int> worldSelfKills_;
};

}  // namespace tickscribe
