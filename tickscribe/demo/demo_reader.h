#pragma once

// The reader of reader.h over this module's parser and game state. Tests and tools that need
// more than reader.h offers (the header, decoding statistics, team numbers) use this class.

#include <istream>
#include <memory>

#include "demo/game_state.h"
#include "demo/parser.h"
#include "demo/reader.h"

namespace tickscribe::demo {

class Cs2DemoReader final : public DemoReader {
public:
    Cs2DemoReader(std::istream& demo, const ReaderSettings& settings);

    void add_data_tables_parsed_handler(std::function<void()> h) override;
    void add_match_start_handler(std::function<void()> h) override;
    void add_round_start_handler(std::function<void()> h) override;
    void add_team_side_switch_handler(std::function<void()> h) override;
    void add_freezetime_end_handler(std::function<void()> h) override;
    void add_round_end_handler(std::function<void()> h) override;
    void add_round_end_official_handler(std::function<void()> h) override;
    void add_kill_handler(std::function<void(const KillEvent&)> h) override;

    GameState& game_state() override { return state_; }
    ServerClass* server_class(std::string_view name) override;

    // Blocks while the demo is parsed. Packets cut short by decoding failures are counted and
    // reported in one line on standard error at the end.
    ReadResult read_to_end() override;

    const DemoHeader& header() const { return parser_.header(); }
    const ParseStats& stats() const { return parser_.stats(); }
    MatchState& match_state() { return state_; }

private:
    EventHandlers handlers_;
    MatchState state_;
    DemoParser parser_;
    bool read_ = false;
};

}  // namespace tickscribe::demo
