// Stand-in for the CS2 demo reader while this build has none: every demo fails to read with an
// error that says so.

#include "demo/reader.h"

namespace tickscribe::demo {
namespace {

// A team with no backing entity: entity() returns null, so callers must check it before use.
class NoTeam final : public TeamState {
public:
    Entity* entity() override { return nullptr; }
};

// Reports tick 0, no warmup and no participants; ct_ and t_ are separate objects, so team_ct() and
// team_t() return distinct references.
class EmptyGameState final : public GameState {
public:
    std::int64_t ingame_tick() const override { return 0; }
    bool is_warmup_period() const override { return false; }
    TeamState& team_ct() override { return ct_; }
    TeamState& team_t() override { return t_; }
    std::vector<Participant*> participants() override { return {}; }

private:
    NoTeam ct_;
    NoTeam t_;
};

class UnavailableReader final : public DemoReader {
public:
    // Every registration discards its function, so no handler is ever called, including the
    // data-tables one.
    void add_data_tables_parsed_handler(std::function<void()>) override {}
    void add_match_start_handler(std::function<void()>) override {}
    void add_round_start_handler(std::function<void()>) override {}
    void add_team_side_switch_handler(std::function<void()>) override {}
    void add_freezetime_end_handler(std::function<void()>) override {}
    void add_round_end_handler(std::function<void()>) override {}
    void add_round_end_official_handler(std::function<void()>) override {}
    void add_kill_handler(std::function<void(const KillEvent&)>) override {}

    GameState& game_state() override { return state_; }
    // Every class name finds nothing.
    ServerClass* server_class(std::string_view) override { return nullptr; }

    // Fails at once without reading the stream, so the game state stays empty.
    ReadResult read_to_end() override {
        return {ReadStatus::kFailed, "the CS2 demo reader is not available in this build"};
    }

private:
    EmptyGameState state_;
};

}  // namespace

// Both the stream and the settings are ignored; each call returns a new reader that owns its own
// empty state.
std::unique_ptr<DemoReader> open_demo_reader(std::istream&, const ReaderSettings&) {
    return std::make_unique<UnavailableReader>();
}

}  // namespace tickscribe::demo
