// The reader on the shared CS2 demo clips.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "demo/demo_reader.h"

namespace tickscribe::demo {
namespace {

const std::filesystem::path kDemos = std::filesystem::path(REELVANE_SHARED_DIR) / "demos";

std::string load(const char* name) {
    std::ifstream f(kDemos / name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Clips : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::is_directory(kDemos)) {
            GTEST_SKIP() << "no demo clips in " << kDemos << "; skipping the clip tests";
        }
    }
};

TEST_F(Clips, ReadToTheEndWithTheirHeaders) {
    struct Clip {
        const char* file;
        std::int32_t build;
        const char* map;
    };
    const Clip clips[] = {
        {"14011.dem", 14011, "cs_italy"},   {"14065.dem", 14065, "de_nuke"},      {"14090.dem", 14090, "cs_italy"},
        {"14132.dem", 14132, "de_ancient"}, {"14150_ag2.dem", 14150, "de_train"}, {"14155.dem", 14155, "de_dust2"},
    };
    for (const Clip& c : clips) {
        std::istringstream in(load(c.file));
        ReaderSettings settings;
        settings.entity_decode_errors = EntityDecodeErrors::kStopReading;
        Cs2DemoReader reader(in, settings);
        ReadResult r = reader.read_to_end();
        EXPECT_EQ(r.status, ReadStatus::kComplete) << c.file << ": " << r.message;
        EXPECT_EQ(reader.stats().dropped_packets, 0u) << c.file << ": " << reader.stats().first_failure;
        EXPECT_GT(reader.stats().entity_updates, 1000u) << c.file;
        EXPECT_EQ(reader.header().network_protocol, c.build) << c.file;
        EXPECT_EQ(reader.header().map_name, c.map) << c.file;
    }
}

TEST_F(Clips, ParticipantsCarryTheControllersNamesSteamIdsAndTeams) {
    struct Clip {
        const char* file;
        std::int64_t team_number;
    };
    for (const auto [file, team_number] : {Clip{"14065.dem", 2}, Clip{"14132.dem", 2}, Clip{"14155.dem", 3}}) {
        std::istringstream in(load(file));
        Cs2DemoReader reader(in, {});
        ASSERT_EQ(reader.read_to_end().status, ReadStatus::kComplete) << file;
        const Participant* partridge = nullptr;
        for (Participant* p : reader.game_state().participants()) {
            if (p->name == "Partridge") partridge = p;
        }
        ASSERT_NE(partridge, nullptr) << file;
        EXPECT_EQ(partridge->steam_id64, 76561197966986733u) << file;
        EXPECT_EQ(reader.match_state().team_number(*partridge), team_number) << file;
        TeamState& team = team_number == 2 ? reader.game_state().team_t() : reader.game_state().team_ct();
        EXPECT_EQ(partridge->team, &team) << file;
        EXPECT_EQ(partridge->entity_id, 1) << file;
        ASSERT_NE(reader.game_state().team_t().entity(), nullptr) << file;
        Property* clan = reader.game_state().team_t().entity()->property("m_szClanTeamname");
        ASSERT_NE(clan, nullptr) << file;
        EXPECT_TRUE(std::holds_alternative<std::string>(clan->value())) << file;
        Property* score = reader.game_state().team_ct().entity()->property("m_iScore");
        ASSERT_NE(score, nullptr) << file;
        EXPECT_TRUE(std::holds_alternative<std::int64_t>(score->value())) << file;
    }
}

// Build 14155 added vectors of CGlobalSymbol, which travel as texts: read as numbers, they put
// the rest of the pawn's creation, and every entity after it, out of step.
TEST_F(Clips, GlobalSymbolVectorsReadAsTexts) {
    std::istringstream in(load("14155.dem"));
    ReaderSettings settings;
    settings.entity_decode_errors = EntityDecodeErrors::kStopReading;
    Cs2DemoReader reader(in, settings);
    std::vector<PropertyValue> slot_ids;
    reader.add_data_tables_parsed_handler([&] {
        ServerClass* pawn = reader.server_class("CCSPlayerPawn");
        ASSERT_NE(pawn, nullptr);
        pawn->add_entity_created_handler([&](Entity& e) {
            Property* id = e.property("CBodyComponent.m_vecSecondarySkeletonSlotIDs.0000");
            ASSERT_NE(id, nullptr);
            id->add_change_handler([&](const PropertyValue& v) { slot_ids.push_back(v); });
        });
    });
    ReadResult r = reader.read_to_end();
    ASSERT_EQ(r.status, ReadStatus::kComplete) << r.message;
    ASSERT_FALSE(slot_ids.empty());
    const auto* text = std::get_if<std::string>(&slot_ids.front());
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(text->empty());
}

struct SeenKill {
    std::int64_t tick;
    std::string weapon, victim, killer;
    bool operator==(const SeenKill& o) const {
        return tick == o.tick && weapon == o.weapon && victim == o.victim && killer == o.killer;
    }
};

std::ostream& operator<<(std::ostream& os, const SeenKill& k) {
    return os << k.tick << " " << k.weapon << " " << k.victim << " by " << k.killer;
}

TEST_F(Clips, MatchStartAndKillsWithTicksVictimsAndAttackers) {
    std::istringstream in(load("14090.dem"));
    Cs2DemoReader reader(in, {});
    std::vector<std::int64_t> match_starts;
    std::vector<SeenKill> kills;
    std::vector<std::string> controller_names;
    GameState& gs = reader.game_state();
    reader.add_match_start_handler([&] { match_starts.push_back(gs.ingame_tick()); });
    reader.add_kill_handler([&](const KillEvent& k) {
        kills.push_back({gs.ingame_tick(), k.weapon ? k.weapon->type_name : "", k.victim ? k.victim->name : "",
                         k.killer ? k.killer->name : ""});
    });
    reader.add_data_tables_parsed_handler([&] {
        ServerClass* controller = reader.server_class("CCSPlayerController");
        ASSERT_NE(controller, nullptr);
        controller->add_entity_created_handler([&](Entity& e) {
            Property* name = e.property("m_iszPlayerName");
            ASSERT_NE(name, nullptr);
            name->add_change_handler([&](const PropertyValue& v) {
                if (const auto* s = std::get_if<std::string>(&v)) controller_names.push_back(*s);
            });
        });
    });
    ASSERT_EQ(reader.read_to_end().status, ReadStatus::kComplete);
    EXPECT_EQ(match_starts, (std::vector<std::int64_t>{1437}));
    const std::vector<SeenKill> expected = {
        {1729, "Galil AR", "Partridge", "Ferris"},
        {1830, "AK-47", "Vox", "Walt"},
    };
    EXPECT_EQ(kills, expected);
    EXPECT_NE(std::find(controller_names.begin(), controller_names.end(), "Partridge"), controller_names.end());
}

TEST_F(Clips, TruncatedDemosGiveTheTruncationResultAndPartialData) {
    const std::string demo = load("14090.dem");
    const std::size_t offsets[] = {8,    12,    16,     17,     20,     100,    1000,
                                   5000, 20000, 100000, 300000, 500000, 700000, demo.size() - 100};
    for (std::size_t offset : offsets) {
        std::istringstream in(demo.substr(0, offset));
        Cs2DemoReader reader(in, {});
        int kills = 0;
        reader.add_kill_handler([&](const KillEvent&) { ++kills; });
        ReadResult r = reader.read_to_end();
        EXPECT_EQ(r.status, ReadStatus::kTruncated) << offset << ": " << r.message;
        EXPECT_NE(r.message.find("ErrUnexpectedEndOfDemo"), std::string::npos) << offset;
        if (offset >= demo.size() - 100) {
            EXPECT_EQ(kills, 2) << offset;
        }
    }
}

// Zeroed bytes read as a stop command with nothing after it; the preamble tells that the demo
// goes on well past it.
TEST_F(Clips, ZeroedFrameHeaderIsTruncationNotTheEnd) {
    std::string demo = load("14090.dem");
    std::fill(demo.begin() + 506855, demo.begin() + 506983, '\0');
    std::istringstream in(demo);
    Cs2DemoReader reader(in, {});
    int kills = 0;
    reader.add_kill_handler([&](const KillEvent&) { ++kills; });
    ReadResult r = reader.read_to_end();
    EXPECT_EQ(r.status, ReadStatus::kTruncated) << r.message;
    EXPECT_NE(r.message.find("ErrUnexpectedEndOfDemo"), std::string::npos) << r.message;
    EXPECT_EQ(kills, 1);
}

}  // namespace
}  // namespace tickscribe::demo
