/*
 * These unit tests cover the parts the start-up is built from. They check region ranking and its
 * log text, reading and saving the server member of config.json, mode validation, region lookup,
 * quoting of the navigation script, version comparison, HTTP reason phrases, the splitting of zip
 * entry names, and the status payload's field order. A death test checks that setup ends with the
 * fatal thread text when no new thread can get its stack. ServerSettings runs against a TestApp
 * whose regions are the example URLs from example_regions.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>

#include "platform/http.h"
#include "platform/zip_reader.h"
#include "shell/desktop.h"
#include "shell/provision.h"
#include "shell/region.h"
#include "shell/startup_sequence.h"
#include "shell/update_check.h"
#include "support.h"

namespace reelvane::test {
namespace {

RegionLatency row(const char* code, std::optional<std::uint64_t> ms) {
    return {code, std::string("https://") + code + ".example", ms};
}

std::vector<std::string> codes(const std::vector<RegionRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.code);
    return out;
}

// Leaves the process room for small allocations but none for a thread's stack.
void forbid_new_thread_stacks() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    // The first field of /proc/self/statm is the process's total size in pages.
    statm >> pages;
    // The limit is the current size plus 2u << 20 = 2,097,152 bytes. For example, 10,000 pages of
    // 4096 bytes gives 40,960,000 + 2,097,152 = 43,057,152.
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
    const rlimit address_space{limit, limit};
    ::setrlimit(RLIMIT_AS, &address_space);
}

TEST(SetupDeathTest, StartUpThreadThatCannotStartEndsWithTheFatalText) {
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer the test is skipped.
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestApp app(settings_for(closed_base()));
    // The limit is set inside the death statement, so it only ever applies in the child process.
    EXPECT_DEATH(
        {
            forbid_new_thread_stacks();
            (void)setup(app.app());
        },
        "failed to spawn thread");
}

TEST(RankRegions, FastestFirstTiesInTableOrderSilentLeftOut) {
    struct Case {
        std::vector<RegionLatency> rows;
        std::vector<std::string> expected;
    };
    // Equal latencies keep table order. With 50/20/20, na comes before eu by table order. Silent
    // rows are dropped, and all silent gives an empty list.
    const std::vector<Case> cases = {
        {{row("br", 30), row("na", 30), row("eu", 30)}, {"br", "na", "eu"}},
        {{row("br", 50), row("na", 20), row("eu", 20)}, {"na", "eu", "br"}},
        {{row("br", std::nullopt), row("na", 9), row("eu", 3)}, {"eu", "na"}},
        {{row("br", std::nullopt), row("na", std::nullopt), row("eu", std::nullopt)}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(codes(rank_regions(c.rows)), c.expected);
}

TEST(LatencyDebugText, WritesSomeAndNoneInTableOrder) {
    // A nullopt latency prints None. Zero prints Some(0), because zero is a latency, not a missing
    // one.
    EXPECT_EQ(latency_debug_text({row("br", 12), row("na", std::nullopt), row("eu", 0)}),
              R"([("br", "https://br.example", Some(12)), ("na", "https://na.example", None), )"
              R"(("eu", "https://eu.example", Some(0))])");
    EXPECT_EQ(latency_debug_text({}), "[]");
}

BuildSettings example_regions() {
    BuildSettings build;
    build.region_br_url = "https://br.example";
    build.region_na_url = "https://na.example";
    build.region_eu_url = "https://eu.example";
    build.main_site_url = "https://example";
    return build;
}

class ServerSettings : public ::testing::Test {
protected:
    TestApp app{example_regions()};
    void settings(const std::string& text) { write_file(app.resources() / "config.json", text); }
};

TEST_F(ServerSettings, ModeIsAutoUnlessAKnownCodeIsStored) {
    // Only an exact lowercase known code is returned. "EU", a number, a non-object server member
    // or bad JSON all read as "auto".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "auto"},
        {"not json", "auto"},
        {R"([1,2])", "auto"},
        {R"({"server":"eu"})", "auto"},
        {R"({"server":{"mode":"xx"}})", "auto"},
        {R"({"server":{"mode":3}})", "auto"},
        {R"({"server":{"mode":"EU"}})", "auto"},
        {R"({"server":{}})", "auto"},
        {R"({"server":{"mode":"na"}})", "na"},
        {R"({"server":{"mode":"auto"}})", "auto"},
    };
    // This check runs before any file is written, so a missing config.json also gives "auto".
    EXPECT_EQ(server_mode(app.app()), "auto");  // no file at all
    for (const auto& [text, mode] : cases) {
        settings(text);
        EXPECT_EQ(server_mode(app.app()), mode) << text;
    }
}

TEST_F(ServerSettings, SaveReplacesAServerMemberThatIsNoObject) {
    settings(R"({"server":"eu","keep":true})");
    // The string server member is replaced by an object, while the unrelated "keep" member stays.
    save_server_settings(app.app(), {{"last_auto", "br"}});
    const auto stored = app.app().settings().load_config();
    EXPECT_EQ(stored["server"], (nlohmann::json{{"last_auto", "br"}}));
    EXPECT_EQ(stored["keep"], true);
    EXPECT_EQ(read_server_settings(app.app()), (nlohmann::json{{"last_auto", "br"}}));
}

TEST_F(ServerSettings, ReadGivesTheServerMemberWhateverItIs) {
    settings(R"({"server":"eu"})");
    EXPECT_EQ(read_server_settings(app.app()), "eu");
    settings("[]");
    // A top-level value that is not an object reads as an empty object.
    EXPECT_EQ(read_server_settings(app.app()), nlohmann::json::object());
}

TEST_F(ServerSettings, SetModeValidatesAndStores) {
    settings(R"({"server":{"last_auto":"eu"}})");
    auto upper = set_server_mode(app.app(), "BR");
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error(), "servidor desconocido: BR");
    // A rejected code leaves the stored server member as it was.
    EXPECT_EQ(read_server_settings(app.app()), (nlohmann::json{{"last_auto", "eu"}}));

    auto na = set_server_mode(app.app(), "na");
    ASSERT_TRUE(na);
    EXPECT_EQ(*na, (nlohmann::json{{"url", "https://na.example"}}));
    // The earlier last_auto is kept beside the new mode.
    EXPECT_EQ(read_server_settings(app.app()), (nlohmann::json{{"last_auto", "eu"}, {"mode", "na"}}));
}

TEST(RegionTable, CodesMatchExactly) {
    BuildSettings build;
    build.region_br_url = "https://br.example";
    EXPECT_EQ(region_base_url(build, "br"), "https://br.example");
    // Lookup is exact: case matters and a prefix does not match.
    EXPECT_FALSE(region_base_url(build, "BR"));
    EXPECT_FALSE(region_base_url(build, "b"));
    // The table always lists br, na, eu, even when only br has a URL set.
    EXPECT_EQ(codes(region_table(build)), (std::vector<std::string>{"br", "na", "eu"}));
}

TEST(NavigationScript, AddressIsAJsonStringLiteral) {
    EXPECT_EQ(navigation_script("https://eu.example/2d"), R"(window.location.replace("https://eu.example/2d"))");
    // The quote and </script> stay inside the JSON string literal. Only the double quote needs
    // escaping, as \".
    EXPECT_EQ(navigation_script("https://x/');alert(1);//\"</script>"),
              R"(window.location.replace("https://x/');alert(1);//\"</script>"))");
}

TEST(CompareVersions, OrdersReleasesAndPreReleases) {
    // Components compare as numbers, so 3 is below 20. A leading v is ignored, and missing
    // components count as zero. A pre-release sorts below its release, and build metadata after +
    // is ignored.
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {"0.1.20", "0.1.20", 0}, {"0.1.21", "0.1.20", 1},     {"0.1.3", "0.1.20", -1},    {"v1.0.0", "0.9.9", 1},
        {"1.0", "1.0.0", 0},     {"1.0.0-beta", "1.0.0", -1}, {"1.0.0", "1.0.0-rc.1", 1}, {"2.0.0+build", "2.0.0", 0},
    };
    for (const auto& [a, b, order] : cases) {
        auto result = compare_versions(a, b);
        ASSERT_TRUE(result) << a << " " << b;
        EXPECT_EQ(*result, order) << a << " vs " << b;
    }
    // Malformed input yields no result instead of an order.
    for (const char* bad : {"", "1..2", "x.1", "1.0.0-", "1.2.3.x"})
        EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

TEST(StatusWithReason, StandardPhrasesAndUnknownCodes) {
    EXPECT_EQ(platform::status_with_reason(404), "404 Not Found");
    EXPECT_EQ(platform::status_with_reason(503), "503 Service Unavailable");
    EXPECT_EQ(platform::status_with_reason(299), "299 <unknown status code>");
}

TEST(ZipNames, RelativeComponentsStayBelowTheRoot) {
    using V = std::vector<std::string>;
    // ".." removes the component before it, and a backslash acts as a separator. Empty and "."
    // components are dropped.
    EXPECT_EQ(platform::archive_relative_components("a/../b"), (V{"b"}));
    EXPECT_EQ(platform::archive_relative_components("./a//b/"), (V{"a", "b"}));
    EXPECT_EQ(platform::archive_relative_components("a\\b"), (V{"a", "b"}));
    // Names that climb above the root, absolute paths and drive-letter names are all rejected.
    for (const char* bad : {"../a", "a/../../b", "/etc/passwd", "\\x", "C:/x", "c:x"})
        EXPECT_FALSE(platform::archive_relative_components(bad)) << bad;
}

TEST(ProvisionStatusJson, KeepsItsFieldOrderAndCarriesNullWithoutPercent) {
    // The key order phase, message, percent is the one TestApp::statuses requires.
    EXPECT_EQ(provision_status_json({"ready", "Ready", 100}).dump(),
              R"({"phase":"ready","message":"Ready","percent":100})");
    EXPECT_EQ(provision_status_json({"app", "x", std::nullopt}).dump(),
              R"({"phase":"app","message":"x","percent":null})");
}

}  // namespace
}  // namespace reelvane::test
