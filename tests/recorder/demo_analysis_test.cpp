#include "recorder/demo_analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings_store.h"
#include "platform/process.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using reelvane::SettingsStore;
using reelvane::recorder::analyze_demo;
using namespace reelvane::testing_support;

namespace {

// The resource folder holds the program; demos are looked up in two demo folders; the
// output goes to a temporary folder of its own, which must be empty after every run.
class AnalysisRun : public testing::Test {
protected:
    void SetUp() override {
        // The config sets only demo_folders, first_ before second_, the order the lookup tests
        // depend on. It is written into resources_, the folder store_ reads.
        for (const auto& folder : {resources_, temp_, first_, second_, seen_}) fs::create_directories(folder);
        write_file(resources_ / "config.json", json{{"demo_folders", {first_.string(), second_.string()}}}.dump());
    }

    void use_real_tickscribe() {
        fs::create_directories(resources_ / "resources");
        // The program is looked for at resources/tickscribe below the resource folder. A symlink
        // to the built binary puts it there without copying it.
        fs::create_symlink(TICKSCRIBE_PATH, resources_ / "resources" / "tickscribe");
    }
    // A stand-in for tickscribe: a shell script that gets the same arguments
    // ($1 the demo, $2 "-o", $3 the output path). SEEN names a folder it may write to.
    static void stand_in(const fs::path& at, const std::string& body, const fs::path& seen) {
        // SEEN is assigned single-quoted so a scratch path with spaces stays one word. The body
        // follows it.
        write_file(at, "#!/bin/sh\nSEEN='" + seen.string() + "'\n" + body + "\n");
        // owner_all makes the script executable; a file without execute permission is not taken as
        // the program, as ProgramIsFoundOnlyBelowTheResourceFolder shows.
        fs::permissions(at, fs::perms::owner_all);
    }
    void stand_in(const std::string& body) { stand_in(resources_ / "resources" / "tickscribe", body, seen_); }

    json run(std::string_view demo, std::chrono::milliseconds limit = 10s) {
        // Every call uses the same store_ and temporary folder, so the empty check after each run
        // catches any output file the analysis left behind.
        json reply = analyze_demo(store_, resources_, temp_, demo, limit);
        EXPECT_TRUE(fs::is_empty(temp_)) << "output left behind after " << demo;
        return reply;
    }
    std::string seen(const char* name) { return read_file(seen_ / name); }

    ScratchDir scratch_;
    const fs::path resources_ = scratch_ / "app", temp_ = scratch_ / "tmp", first_ = scratch_ / "first",
                   second_ = scratch_ / "second", seen_ = scratch_ / "seen";
    // Declared after the paths so that it is built with resources_ already set, since members
    // initialise in declaration order.
    SettingsStore store_{resources_};
};

// The shape of every failure reply: success false plus the message, and no other keys.
json failure(const std::string& message) { return json{{"success", false}, {"error_message", message}}; }

TEST_F(AnalysisRun, RealTickscribeReportsMissingAndBrokenDemos) {
    use_real_tickscribe();
    // A bare name found in neither folder and an absolute path that does not exist get the same
    // message, with the demo exactly as given.
    EXPECT_EQ(run("nope.dem"), failure("No se encontró el demo: nope.dem"));
    const std::string absent = (scratch_ / "elsewhere" / "nope.dem").string();
    EXPECT_EQ(run(absent), failure("No se encontró el demo: " + absent));

    // A file that is no demo: tickscribe's own analysis error reaches the page.
    write_file(second_ / "broken.dem", "this is not a demo");
    const fs::path direct = scratch_ / "direct.json";
    // Runs tickscribe directly on the broken file to learn its own error text, so the expected
    // message is not hard-coded; the reply must carry it verbatim.
    ASSERT_TRUE(reelvane::platform::run_to_end(
        {.argv = {TICKSCRIBE_PATH, (second_ / "broken.dem").string(), "-o", direct.string()}}, 30s));
    const json expected = json::parse(read_file(direct))["error_message"];
    ASSERT_TRUE(expected.is_string() && !expected.get<std::string>().empty());
    EXPECT_EQ(run("broken.dem"), failure(expected));
}

TEST_F(AnalysisRun, RealTickscribeAnalysisOfARecordedDemoReachesThePageUnchanged) {
    // The test is skipped rather than failed when the shared demo is not on this machine.
    const fs::path demo = fs::path(REELVANE_SHARED_DIR) / "demos" / "14011.dem";
    if (!fs::exists(demo)) GTEST_SKIP() << "no shared demo at " << demo;
    use_real_tickscribe();
    const fs::path direct = scratch_ / "direct.json";
    ASSERT_TRUE(
        reelvane::platform::run_to_end({.argv = {TICKSCRIBE_PATH, demo.string(), "-o", direct.string()}}, 120s));
    const json written = json::parse(read_file(direct));
    ASSERT_TRUE(written["error_message"].is_null()) << written["error_message"];

    // The reply is success true with players_info and round_data copied from the direct run, and
    // no error_message key.
    EXPECT_EQ(
        run(demo.string(), 120s),
        json({{"success", true}, {"players_info", written["players_info"]}, {"round_data", written["round_data"]}}));
}

// A zeroed frame header part-way ends the reading as a truncated demo: the page gets what
// came before the damage (two of the clip's four players) as a success.
TEST_F(AnalysisRun, RealTickscribeReadsADamagedDemoAsTruncated) {
    const fs::path whole = fs::path(REELVANE_SHARED_DIR) / "demos" / "14090.dem";
    if (!fs::exists(whole)) GTEST_SKIP() << "no shared demo at " << whole;
    use_real_tickscribe();
    std::string bytes = read_file(whole);
    // Zeroes the 128 bytes from offset 506855 to 506983 in a copy; the original stays whole for
    // the comparison below.
    std::fill(bytes.begin() + 506855, bytes.begin() + 506983, '\0');
    write_file(first_ / "damaged.dem", bytes);
    // Names are sorted so the comparison does not depend on the order in which players are listed.
    const auto player_names = [](const json& reply) {
        std::vector<std::string> names;
        for (const auto& player : reply["players_info"]) names.push_back(player["name"]);
        std::sort(names.begin(), names.end());
        return names;
    };

    const json damaged = run("damaged.dem", 120s);
    ASSERT_EQ(damaged["success"], true) << damaged;
    EXPECT_EQ(player_names(damaged), (std::vector<std::string>{"Ferris", "Partridge"}));
    const json complete = run(whole.string(), 120s);
    ASSERT_EQ(complete["success"], true) << complete;
    EXPECT_EQ(player_names(complete), (std::vector<std::string>{"Ferris", "Partridge", "Vox", "Walt"}));
}

TEST_F(AnalysisRun, OutputIsReadAsTheSameContractTickscribeWrites) {
    struct Case {
        const char* what;
        std::string script;
        json expected;
    };
    const json no_output = failure("El parser no generó salida");
    const Case cases[] = {
        {"writes nothing", "exit 0", no_output},
        {"removes the file", "rm -f \"$3\"", no_output},
        {"writes white space", "printf ' \\n\\t\\r\\n' > \"$3\"", no_output},
        {"writes an array", "printf '[1, 2]' > \"$3\"",
         json::parse(R"({"success": true, "players_info": [], "round_data": {}})")},
        {"writes an empty object", "printf '{}' > \"$3\"",
         json::parse(R"({"success": true, "players_info": [], "round_data": {}})")},
        {"writes an empty error with data, exits 1",
         "printf '{\"players_info\": [{\"name\": \"a\"}], \"round_data\": {\"1\": {\"deaths\": "
         "[]}}, \"error_message\": \"\"}' > \"$3\"; exit 1",
         json::parse(R"({"success": true, "players_info": [{"name": "a"}], "round_data": {"1": {"deaths": []}}})")},
        {"writes values of other kinds",
         "printf '{\"players_info\": 5, \"round_data\": \"x\", \"error_message\": null}' > \"$3\"",
         json::parse(R"({"success": true, "players_info": 5, "round_data": "x"})")},
        {"writes an analysis error",
         "printf '{\"players_info\": [], \"round_data\": {}, \"error_message\": \"Error opening "
         "demo file: gone\"}' > \"$3\"",
         failure("Error opening demo file: gone")},
        {"floods both streams before writing",
         "head -c 8000000 /dev/zero; head -c 8000000 /dev/zero >&2; printf '{}' > \"$3\"",
         json::parse(R"({"success": true, "players_info": [], "round_data": {}})")},
    };
    write_file(first_ / "m.dem", "demo");
    for (const auto& c : cases) {
        stand_in(c.script);
        EXPECT_EQ(run("m.dem"), c.expected) << c.what;
    }
}

TEST_F(AnalysisRun, InvalidJsonNamesTheParserError) {
    write_file(first_ / "m.dem", "demo");
    // The output stops inside an array, so parsing fails and the reply carries the parser's own
    // exception text after a fixed prefix.
    stand_in("printf '{\"players_info\": [' > \"$3\"");
    json reply = run("m.dem");
    EXPECT_EQ(reply["success"], false);
    EXPECT_TRUE(
        reply["error_message"].get<std::string>().starts_with("JSON inválido del parser: [json.exception.parse_error"))
        << reply.dump();
}

TEST_F(AnalysisRun, ARunOverTheTimeLimitIsEndedWithItsChildren) {
    write_file(first_ / "m.dem", "demo");
    // The script writes valid output first, so only the time limit can make this fail. It then
    // backgrounds a 60-second sleep, records that child's pid in SEEN and waits on it.
    stand_in("printf '{}' > \"$3\"; sleep 60 & echo $! > \"$SEEN/child\"; wait");
    // A 300 ms limit is shown as 0.3 seconds in the message.
    EXPECT_EQ(run("m.dem", 300ms), failure("El análisis del demo no terminó en 0.3 segundos"));
    const std::string child = seen("child");
    ASSERT_FALSE(child.empty());
    // Killed with its process group; gone once its new parent has reaped it.
    auto alive = [&] {
        // Opens /proc/<pid>/stat, taking the pid from the first line the script wrote, without its
        // newline.
        std::ifstream stat("/proc/" + child.substr(0, child.find('\n')) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The state letter sits two characters after the last ')', because the command name in
        // parentheses may itself hold spaces or parentheses. A missing file or state Z counts as
        // not alive.
        auto close = text.rfind(')');
        return close != std::string::npos && text.at(close + 2) != 'Z';
    };
    // Allows about 2 s, 200 rounds of 10 ms, for the killed child to be reaped.
    for (int i = 0; i < 200 && alive(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive());
}

TEST_F(AnalysisRun, DemoIsTheAbsolutePathOrTheFirstFolderThatHoldsIt) {
    stand_in("printf '{\"players_info\": [\"%s\"]}' \"$1\" > \"$3\"");
    write_file(first_ / "match1.dem", "1");
    write_file(second_ / "match1.dem", "2");
    write_file(second_ / "only2.dem", "2");
    write_file(scratch_ / "outside" / "x.dem", "3");
    auto analysed = [&](std::string_view demo) { return run(demo)["players_info"][0].get<std::string>(); };
    // match1.dem is in both folders and the first configured folder wins. only2.dem falls through
    // to the second folder, and an absolute path is used as is.
    EXPECT_EQ(analysed("match1.dem"), (first_ / "match1.dem").string());
    EXPECT_EQ(analysed("only2.dem"), (second_ / "only2.dem").string());
    EXPECT_EQ(analysed((scratch_ / "outside" / "x.dem").string()), (scratch_ / "outside" / "x.dem").string());
    // A 12-byte name with an embedded NUL after match1.dem is not cut at the NUL; it is reported
    // as not found with the full string.
    const std::string with_nul("match1.dem\0x", 12);
    EXPECT_EQ(run(with_nul), failure("No se encontró el demo: " + with_nul));
}

TEST_F(AnalysisRun, OutputNameCarriesProcessCounterAndCleanedStem) {
    // $3 is the output path analyze_demo chose; recording it lets each case check its folder and
    // file name.
    stand_in("printf '%s' \"$3\" > \"$SEEN/output\"; printf '{}' > \"$3\"");
    // Expected names are reelvane_<pid>_<counter>_<stem>.json. The stem drops the folders and the
    // last extension, then keeps letters (non-ASCII too), digits, '-' and '_'. So "match 1
    // (final).dem" gives match1final, ".hidden" gives hidden, and "(!).dem" leaves an empty stem.
    const std::pair<const char*, const char*> cases[] = {
        {"match 1 (final).dem", "match1final"},
        {"(!).dem", ""},
        {"Ñandú-2_ü.x.dem", "Ñandú-2_üx"},
        {"sub/dir/a b.dem", "ab"},
        {".hidden", "hidden"},
        {"noext", "noext"},
    };
    for (auto [demo, stem] : cases) {
        // "sub/dir/a b.dem" lands in a subfolder of first_, so a relative name with folders is
        // looked up below a demo folder.
        write_file(first_ / demo, "demo");
        ASSERT_EQ(run(demo)["success"], true) << demo;
        const fs::path output = seen("output");
        EXPECT_EQ(output.parent_path(), temp_);
        // The counter part matches any digits, since it depends on how many runs came earlier in
        // this process.
        const std::regex expected("reelvane_" + std::to_string(::getpid()) + "_[0-9]+_" + stem + "\\.json");
        EXPECT_TRUE(std::regex_match(output.filename().string(), expected)) << demo << " -> " << output;
    }
}

TEST_F(AnalysisRun, TwoRunsOfDemosWithTheSameStemKeepTheirOwnOutput) {
    stand_in(
        "echo \"$3\" >> \"$SEEN/outputs\"; sleep 0.3; printf '{\"players_info\": [\"%s\"]}' \"$1\" "
        "> \"$3\"");
    // Both demos share the stem "same", so only the counter in the output name can keep their
    // outputs apart.
    const std::string a = (first_ / "same.dem").string(), b = (second_ / "same.dem").string();
    write_file(a, "a");
    write_file(b, "b");
    // Two runs at once. Each script sleeps 0.3 s after logging its output path, so the runs
    // overlap while both are pending.
    auto one = std::async(std::launch::async, [&] { return analyze_demo(store_, resources_, temp_, a); });
    auto two = std::async(std::launch::async, [&] { return analyze_demo(store_, resources_, temp_, b); });
    EXPECT_EQ(one.get()["players_info"], json::array({a}));
    EXPECT_EQ(two.get()["players_info"], json::array({b}));
    const std::string outputs = seen("outputs");
    const auto line = outputs.find('\n');
    // The two logged output paths, one per line, must differ.
    EXPECT_NE(outputs.substr(0, line), outputs.substr(line + 1)) << outputs;
    EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(AnalysisRun, LeftOverFilesUnderTheNextNamesAreNeverRead) {
    write_file(first_ / "x.dem", "demo");
    stand_in("printf '%s' \"$3\" > \"$SEEN/output\"; printf '{}' > \"$3\"");
    ASSERT_EQ(run("x.dem")["success"], true);
    const std::string used = fs::path(seen("output")).filename().string();
    const std::string prefix = "reelvane_" + std::to_string(::getpid()) + "_";
    // stoul reads the digits after the prefix and stops at the following '_', giving this run's
    // counter.
    const unsigned long counter = std::stoul(used.substr(prefix.size()));
    std::vector<fs::path> planted;
    // Plants stale outputs under the next five counter values, the names later runs would reach if
    // counting went on from here.
    for (unsigned long n = counter + 1; n <= counter + 5; ++n) {
        planted.push_back(temp_ / (prefix + std::to_string(n) + "_x.json"));
        write_file(planted.back(), R"({"players_info": ["stale"]})");
    }
    stand_in("exit 0");
    EXPECT_EQ(analyze_demo(store_, resources_, temp_, "x.dem"), failure("El parser no generó salida"));
    // The planted files must survive unchanged; they are then removed so the empty-folder check
    // holds.
    for (const auto& file : planted) {
        EXPECT_EQ(read_file(file), R"({"players_info": ["stale"]})");
        fs::remove(file);
    }
    EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(AnalysisRun, MissingTemporaryFolderIsAClearError) {
    write_file(first_ / "x.dem", "demo");
    stand_in("printf '{}' > \"$3\"");
    // The temporary folder does not exist, so the output file cannot be created, and the reply
    // says so by its message prefix.
    json reply = analyze_demo(store_, resources_, scratch_ / "no-tmp", "x.dem");
    EXPECT_EQ(reply["success"], false);
    EXPECT_TRUE(
        reply["error_message"].get<std::string>().starts_with("No se pudo crear el archivo de salida del análisis"))
        << reply.dump();
}

TEST_F(AnalysisRun, ProgramIsFoundOnlyBelowTheResourceFolder) {
    write_file(first_ / "x.dem", "demo");
    const std::string writes = "printf '{\"players_info\": [\"found\"]}' > \"$3\"";
    // Each of the three places, alone.
    const fs::path deep = scratch_ / "install" / "lib" / "app";
    // Three places are tried, each alone: resources/tickscribe and tickscribe under the resource
    // folder, and resources/tickscribe two levels above it.
    const std::pair<fs::path, fs::path> places[] = {
        {deep, deep / "resources" / "tickscribe"},
        {deep, deep / "tickscribe"},
        {deep, scratch_ / "install" / "resources" / "tickscribe"},
    };
    for (const auto& [root, program] : places) {
        stand_in(program, writes, seen_);
        EXPECT_EQ(analyze_demo(store_, root, temp_, "x.dem")["players_info"], json::array({"found"})) << program;
        fs::remove(program);
    }

    // A folder or a file that cannot run is no program.
    fs::create_directories(deep / "resources" / "tickscribe");
    write_file(deep / "tickscribe", writes);
    stand_in(scratch_ / "install" / "resources" / "tickscribe", writes, seen_);
    // The first two places hold a folder and a non-executable file, so only the third answers.
    // Once it is removed, nothing qualifies.
    EXPECT_EQ(analyze_demo(store_, deep, temp_, "x.dem")["players_info"], json::array({"found"}));
    fs::remove(scratch_ / "install" / "resources" / "tickscribe");
    EXPECT_EQ(analyze_demo(store_, deep, temp_, "x.dem"), failure("tickscribe no encontrado"));
    fs::remove_all(deep / "resources");
    fs::remove(deep / "tickscribe");

    // Never the current folder or PATH.
    const fs::path cwd = scratch_ / "cwd";
    stand_in(cwd / "tickscribe", writes, seen_);
    const fs::path before = fs::current_path();
    // A tickscribe in the current folder and first on PATH must both be ignored. Both are restored
    // afterwards so later tests see the old state.
    fs::current_path(cwd);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (cwd.string() + ":" + old_path).c_str(), 1);
    EXPECT_EQ(analyze_demo(store_, deep, temp_, "x.dem"), failure("tickscribe no encontrado"));
    // With no resource folder at all, the answer is the same not-found failure.
    EXPECT_EQ(analyze_demo(store_, std::nullopt, temp_, "x.dem"), failure("tickscribe no encontrado"));
    fs::current_path(before);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_TRUE(fs::is_empty(temp_));
}

}  // namespace
