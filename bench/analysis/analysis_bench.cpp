// analyze() over a generated stream of one million round and kill events.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis.h"
#include "demo/reader.h"

namespace {

using namespace tickscribe;

constexpr int kKillsPerRound = 6;
// Each round fires a round start, a freeze-time end, kKillsPerRound kills, a round end and an
// official end, so 6 + 4 = 10 events a round.
constexpr int kEventsPerRound = kKillsPerRound + 4;  // start, freeze end, kills, end, official
// 1'000'000 / 10 gives 100'000 rounds with nothing left over, so each pass of read_to_end fires
// exactly one million events.
constexpr std::int64_t kEvents = 1'000'000;
constexpr int kPlayers = 10;

class ScoreProperty final : public demo::Property {
public:
    demo::PropertyValue value() const override { return score; }
    // Handlers are dropped, so a score change is seen only by reading value() again.
    void add_change_handler(std::function<void(const demo::PropertyValue&)>) override {}
    std::int64_t score = 0;
};

class TeamEntity final : public demo::Entity, public demo::TeamState {
public:
    std::int64_t id() const override { return 1; }
    // Only "m_iScore" resolves; any other name gives nullptr, and both sides report the same id.
    demo::Property* property(std::string_view name) override { return name == "m_iScore" ? &score : nullptr; }
    demo::Entity* entity() override { return this; }
    ScoreProperty score;
};

// Plays rounds of kills between ten players; each round is won by one side in turn.
class GeneratedReader final : public demo::DemoReader, public demo::GameState {
public:
    GeneratedReader() {
        for (int i = 0; i < kPlayers; ++i) {
            // Players get ids 1 to 10 and alternate sides: even indexes join CT, odd ones join T.
            players_.push_back(std::make_unique<demo::Participant>(
                demo::Participant{i + 1, "player" + std::to_string(i), 76561197960265728ULL + i,
                                  i % 2 ? static_cast<demo::TeamState*>(&t_) : &ct_}));
        }
    }

    void add_data_tables_parsed_handler(std::function<void()> h) override { dataTables_ = h; }
    void add_match_start_handler(std::function<void()>) override {}
    void add_round_start_handler(std::function<void()> h) override { roundStart_ = h; }
    void add_team_side_switch_handler(std::function<void()>) override {}
    void add_freezetime_end_handler(std::function<void()> h) override { freezeEnd_ = h; }
    void add_round_end_handler(std::function<void()> h) override { roundEnd_ = h; }
    void add_round_end_official_handler(std::function<void()> h) override { official_ = h; }
    void add_kill_handler(std::function<void(const demo::KillEvent&)> h) override { kill_ = h; }

    demo::GameState& game_state() override { return *this; }
    demo::ServerClass* server_class(std::string_view) override { return nullptr; }

    std::int64_t ingame_tick() const override { return tick_; }
    bool is_warmup_period() const override { return false; }
    demo::TeamState& team_ct() override { return ct_; }
    demo::TeamState& team_t() override { return t_; }
    std::vector<demo::Participant*> participants() override {
        std::vector<demo::Participant*> all;
        for (auto& p : players_) all.push_back(p.get());
        return all;
    }

    // Each handler stored here must be set before this runs, since calling an empty std::function
    // throws std::bad_function_call.
    demo::ReadResult read_to_end() override {
        const demo::Equipment rifle{"AK-47"};
        dataTables_();
        // Each round advances the tick by 1280 + 6 × 320 + 64 + 448 = 3712.
        for (std::int64_t round = 0; round < kEvents / kEventsPerRound; ++round) {
            roundStart_();
            tick_ += 1280;
            freezeEnd_();
            for (int k = 0; k < kKillsPerRound; ++k) {
                tick_ += 320;
                // The two players in a kill are neighbours by index, so they are always on
                // opposite sides; in round 3, kill 0 pairs player3 with player4.
                kill_({&rifle, players_[(round + k) % kPlayers].get(), players_[(round + k + 1) % kPlayers].get()});
            }
            tick_ += 64;
            (round % 2 ? t_ : ct_).score.score += 1;
            roundEnd_();
            tick_ += 448;
            official_();
        }
        return {};
    }

private:
    std::int64_t tick_ = 1;
    TeamEntity ct_;
    TeamEntity t_;
    std::vector<std::unique_ptr<demo::Participant>> players_;
    std::function<void()> dataTables_, roundStart_, freezeEnd_, roundEnd_, official_;
    std::function<void(const demo::KillEvent&)> kill_;
};

void BM_AnalyzeMillionEvents(benchmark::State& state) {
    std::string path = "/tmp/tickscribe_bench_XXXXXX";
    // mkstemp writes the unique name into path's buffer in place. The factory ignores the stream,
    // so the file only has to exist and stays empty.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        state.SkipWithError("cannot create the scratch demo file");
        return;
    }
    ::close(fd);
    // A fresh GeneratedReader is built on each call, so every iteration replays the same stream
    // from tick 1.
    const ReaderFactory factory = [](std::istream&, const demo::ReaderSettings&) {
        return std::make_unique<GeneratedReader>();
    };
    for (auto _ : state) {
        std::ostringstream diagnostics;
        auto analysis = analyze(path, factory, diagnostics);
        if (!analysis) state.SkipWithError(analysis.error().c_str());
        benchmark::DoNotOptimize(analysis);
    }
    ::unlink(path.c_str());
    // Each iteration counts 100'000 rounds × 10 events, which is one million items.
    state.SetItemsProcessed(state.iterations() * (kEvents / kEventsPerRound) * kEventsPerRound);
}
// The first repetition runs on fresh memory, as one tickscribe process does; later ones reuse it.
BENCHMARK(BM_AnalyzeMillionEvents)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
