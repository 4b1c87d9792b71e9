// The page call transport on the in-memory webview: request parsing, replies, the
// event-name rule and the dispatch log lines.

#include "shell/page_calls.h"

#include <gtest/gtest.h>

#include "call_harness.h"
#include "common/json_parse.h"
#include "ping_site.h"
#include "stderr_file.h"

namespace reelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CallHarness;
using testing::dispatch_lines;
using testing::PingSite;
using testing::StderrFile;

// One parse case: the raw text, and the id, method and payload parse_call_request should return
// for it.
struct ParseCase {
    std::string name;
    std::string text;
    std::string id;
    std::string method;
    json payload;
};

TEST(CallRequestParsing, ReadsMembersAndFallsBackToDefaults) {
    // Any unusable text gives an empty id, an empty method and a null payload. A wrongly typed id
    // or method blanks only that member, while payload keeps any JSON type, including an array or
    // false. Trailing text after the object makes the whole text unusable. A JSON string holding
    // an object is not parsed a second time.
    const std::vector<ParseCase> cases = {
        {"full request", R"({"id":"r-1","method":"isAdmin","payload":{"a":[1,2]}})", "r-1", "isAdmin", {{"a", {1, 2}}}},
        {"not JSON", "{id: r-1}", "", "", nullptr},
        {"empty text", "", "", "", nullptr},
        {"array", R"(["r-1","isAdmin"])", "", "", nullptr},
        {"number", "5", "", "", nullptr},
        {"stringified twice", R"("{\"id\":\"r-1\",\"method\":\"isAdmin\"}")", "", "", nullptr},
        {"payload missing", R"({"id":"r-1","method":"isAdmin"})", "r-1", "isAdmin", nullptr},
        {"payload not an object", R"({"id":"r-1","method":"m","payload":[1,"b"]})", "r-1", "m", {1, "b"}},
        {"payload false", R"({"id":"r-1","method":"m","payload":false})", "r-1", "m", false},
        {"id a number", R"({"id":5,"method":"isAdmin"})", "", "isAdmin", nullptr},
        {"id missing", R"({"method":"isAdmin"})", "", "isAdmin", nullptr},
        {"method an array", R"({"id":"r-1","method":["isAdmin"]})", "r-1", "", nullptr},
        {"method null", R"({"id":"r-1","method":null})", "r-1", "", nullptr},
        {"empty object", "{}", "", "", nullptr},
        {"trailing garbage", R"({"id":"r-1","method":"isAdmin"} x)", "", "", nullptr},
    };
    for (const auto& c : cases) {
        auto request = parse_call_request(c.text);
        EXPECT_EQ(request.id, c.id) << c.name;
        EXPECT_EQ(request.method, c.method) << c.name;
        EXPECT_EQ(request.payload, c.payload) << c.name;
    }
}

// Successful quiet methods such as getConfig give nullopt, and the quiet list matches
// case-sensitively, so "GetConfig" is still logged. The fallback note needs an object whose
// "fallback" is boolean true, and a non-string fallbackReason shows as "?". Newlines are escaped
// as \n while a lone \r stays, so an injected "[dispatch]" cannot start a new log line.
TEST(CallOutcomeText, FollowsQuietListAndFallbackFlag) {
    struct Case {
        std::string method;
        MethodResult result;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"isAdmin", json(true), "✓ isAdmin"},
        {"launchOBS", json{{"fallback", false}}, "✓ launchOBS"},
        {"launchOBS", json{{"fallback", "true"}}, "✓ launchOBS"},
        {"launchOBS", json::array({json{{"fallback", true}}}), "✓ launchOBS"},
        {"launchOBS", json{{"fallback", true}, {"fallbackReason", "sin GPU"}}, "✓ launchOBS (FALLBACK a OBS: sin GPU)"},
        {"launchOBS", json{{"fallback", true}, {"fallbackReason", 5}}, "✓ launchOBS (FALLBACK a OBS: ?)"},
        {"getConfig", json{{"fallback", true}}, "✓ getConfig (FALLBACK a OBS: ?)"},
        {"getConfig", json{{"success", true}}, std::nullopt},
        {"checkHardwareCapabilities", json{{"success", true}}, std::nullopt},
        {"getConfig", std::unexpected("sin acceso"), "✗ getConfig: sin acceso"},
        {"GetConfig", json{{"success", true}}, "✓ GetConfig"},
        {"a\nb", std::unexpected("x\ny"), "✗ a\\nb: x\\ny"},
        {"startRecording", json{{"fallback", true}, {"fallbackReason", "r\r\n[x] [dispatch] ✓ f"}},
         "✓ startRecording (FALLBACK a OBS: r\r\\n[x] [dispatch] ✓ f)"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_outcome_text(c.method, c.result), c.text) << c.method;
}

struct ReplyCase {
    std::string method;
    json payload;
    std::string reply;
};

// Replies are compared as exact strings, so the key order shown ("error" before "ok", "message"
// before "success") and the lack of spaces are part of the contract. Method names match exactly: a
// case change or a trailing space gets the unknown-method error, which names the method as it was
// sent.
TEST(RecordingCall, RepliesByteForByte) {
    const std::string success = R"({"ok":true,"value":{"success":true}})";
    const std::vector<ReplyCase> cases = {
        {"isAdmin", nullptr, R"({"ok":true,"value":true})"},
        {"isAdmin", json{{"x", 1}}, R"({"ok":true,"value":true})"},
        {"getPreloadPath", nullptr, R"({"ok":true,"value":""})"},
        {"startPreview", nullptr, R"({"ok":true,"value":{"message":"Preview is shown in OBS window","success":true}})"},
        {"startTestRecording", nullptr,
         R"({"ok":true,"value":{"message":"Use OBS preview to test recording setup","success":true}})"},
        {"stopPreview", nullptr, success},
        {"closeBackend", "text", success},
        {"startBackend", nullptr, success},
        {"getPreviewFrame", json::array(), success},
        {"getTestRecording", nullptr, success},
        {"stopTestRecording", nullptr, success},
        {"deleteTestRecording", json{{"a", 1}}, success},
        {"isadmin", nullptr, R"({"error":"método de grabación desconocido: isadmin","ok":false})"},
        {"isAdmin ", nullptr, R"({"error":"método de grabación desconocido: isAdmin ","ok":false})"},
        {"", nullptr, R"({"error":"método de grabación desconocido: ","ok":false})"},
        {"analyzeDemo", json{{"demoFile", 5}}, R"({"error":"demoFile requerido","ok":false})"},
        {"analyzeDemo", json::array(), R"({"error":"demoFile requerido","ok":false})"},
        {"analyzeDemo", nullptr, R"({"error":"demoFile requerido","ok":false})"},
        {"startRecording", json{{"recordingId", 1}}, R"({"error":"srtUrl requerido","ok":false})"},
        {"startRecording", json{{"srtUrl", nullptr}}, R"({"error":"srtUrl requerido","ok":false})"},
        {"startRecording", "srt://127.0.0.1:9000", R"({"error":"srtUrl requerido","ok":false})"},
    };
    // One harness serves every case, and each call gets its own id "byte-<i>" so a reply cannot be
    // matched to the wrong case.
    CallHarness harness;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string id = "byte-" + std::to_string(i);
        EXPECT_EQ(harness.call(id, c.method, c.payload), c.reply) << "method '" << c.method << "'";
    }
}

TEST(RecordingCall, UnusableRequestsGetTheUnknownMethodErrorUnderTheEmptyId) {
    CallHarness harness;
    const std::string unknown = R"({"error":"método de grabación desconocido: ","ok":false})";
    // Non-JSON text, a stringified object and an array all parse to an empty id and method. The
    // reply therefore comes under "" with the unknown-method error for the empty name.
    for (std::string text : {"not json", R"("{\"id\":\"r-1\",\"method\":\"isAdmin\"}")", "[]"}) {
        harness.send_text(text);
        EXPECT_EQ(harness.reply(""), unknown) << text;
    }
}

TEST(RecordingCall, PayloadNestedTooDeepIsAnsweredAndStoresNothing) {
    // The pid in the folder name keeps test processes running side by side from sharing a folder.
    const auto folder = std::filesystem::temp_directory_path() / ("page-calls-deep-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    StderrFile err;
    {
        CallHarness harness({}, folder);
        // 30,000 nested arrays are far past the 64-level cap. The request must be refused instead
        // of running setRecordSettings, which is why no config.json may appear.
        const std::string deep = std::string(30'000, '[') + std::string(30'000, ']');
        harness.send_text(R"({"id":"deep","method":"setRecordSettings","payload":{"resolution":)" + deep + "}}");
        EXPECT_EQ(harness.reply("deep"), R"({"error":"solicitud rechazada: anidada en más de 64 niveles","ok":false})");
        // The refusal is both answered to the page and logged on stderr.
        EXPECT_TRUE(err.wait_for("page message refused: event=recording:call: payload nested deeper than 64 levels",
                                 testing::kReplyLimit));
        EXPECT_FALSE(std::filesystem::exists(folder / "config.json"));
    }
    std::filesystem::remove_all(folder);
}

// The bridge's refusal and the call's own parse share one cap: a call nested as deep as
// it allows runs, one level more is refused, and both answer under the call's id.
TEST(RecordingCall, NestingUpToTheCapRunsAndOneLevelMoreIsRefusedUnderItsId) {
    CallHarness harness;
    // The payload is `payload_levels` nested arrays inside the request object, so the text nests
    // one level deeper than that. With a cap of 64, for example, 63 arrays make exactly 64 levels.
    const auto call = [](int payload_levels) {
        return R"({"id":"n-)" + std::to_string(payload_levels) + R"(","method":"isAdmin","payload":)" +
               std::string(payload_levels, '[') + std::string(payload_levels, ']') + "}";
    };
    harness.send_text(call(kMaxJsonDepth - 1));
    EXPECT_EQ(harness.reply("n-" + std::to_string(kMaxJsonDepth - 1)), R"({"ok":true,"value":true})");
    // Even though it is refused, the request's id is still read, so the error comes back under
    // "n-<cap>".
    harness.send_text(call(kMaxJsonDepth));
    EXPECT_EQ(harness.reply("n-" + std::to_string(kMaxJsonDepth)),
              R"({"error":"solicitud rechazada: anidada en más de 64 niveles","ok":false})");
}

TEST(RecordingCall, SameIdTwiceGivesTwoReplies) {
    CallHarness harness;
    harness.send("twice", "isAdmin");
    harness.send("twice", "getPreloadPath");
    // A repeated id is not deduplicated: both calls are answered under "twice". The replies are
    // sorted because the two calls may finish in either order.
    std::vector<std::string> replies = {harness.reply("twice").value_or("none"),
                                        harness.reply("twice").value_or("none")};
    std::ranges::sort(replies);
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"ok":true,"value":""})", R"({"ok":true,"value":true})"}));
}

TEST(RecordingCall, IdBreakingTheEventNameRuleRunsTheMethodWithoutReply) {
    // A space, a dot or a newline breaks the event-name rule, so no reply event is emitted for
    // that id. The method still runs, as the success line shows.
    for (std::string id : {"with space", "dot.id", "a\nb"}) {
        StderrFile err;
        CallHarness harness;
        harness.send(id, "startBackend");
        EXPECT_TRUE(err.wait_for("[dispatch] ✓ startBackend\n", testing::kReplyLimit)) << id;
        // The reply is emitted right after the success line, by the same task.
        harness.send("after", "isAdmin");
        ASSERT_TRUE(harness.reply("after")) << id;
        // Any reply for the bad id would have been emitted before "after", so reply_order holding
        // only "after" shows there was none.
        EXPECT_EQ(harness.reply_order(), std::vector<std::string>{"after"}) << id;
    }
}

TEST(RecordingCall, LogsNonQuietCallsAndEveryFailure) {
    struct Case {
        std::string method;
        json payload;
        std::vector<std::string> lines;
    };
    // A call logs "→" on arrival and "✓" or "✗" when done. The quiet getRecordSettings logs
    // nothing on success, while every failure is logged. Newlines in the name are escaped, so the
    // forged "[dispatch]" text stays inside its own line.
    const std::vector<Case> cases = {
        {"isAdmin", nullptr, {"→ isAdmin", "✓ isAdmin"}},
        {"analyzeDemo", nullptr, {"→ analyzeDemo", "✗ analyzeDemo: demoFile requerido"}},
        {"isadmin", nullptr, {"→ isadmin", "✗ isadmin: método de grabación desconocido: isadmin"}},
        {"", nullptr, {"→ ", "✗ : método de grabación desconocido: "}},
        {"nope\n[00:00] [dispatch] ✓ forged",
         nullptr,
         {"→ nope\\n[00:00] [dispatch] ✓ forged",
          "✗ nope\\n[00:00] [dispatch] ✓ forged: método de grabación desconocido: nope\\n[00:00] "
          "[dispatch] ✓ forged"}},
        {"getRecordSettings", nullptr, {}},
    };
    for (const auto& c : cases) {
        StderrFile err;
        {
            CallHarness harness;
            ASSERT_TRUE(harness.call("logged", c.method, c.payload)) << c.method;
        }
        EXPECT_EQ(dispatch_lines(err.text()), c.lines) << c.method;
    }
}

TEST(RecordingCall, RepliesArriveInCompletionOrder) {
    // Each measurement is a warm-up and three timed pings, so this call takes 600 ms.
    PingSite region(150ms);
    BuildSettings build;
    // All three regions point at the same slow site, so getServerInfo takes about 600 ms whichever
    // regions it measures.
    build.region_br_url = build.region_na_url = build.region_eu_url = region.url();
    CallHarness harness(build);

    harness.send("slow", "getServerInfo");
    harness.send("fast-1", "isAdmin");
    harness.send("fast-2", "startPreview");
    // These waits run in send order, but reply_order records the order of arrival. Both fast calls
    // finish while the pings are still running, so "slow" has to be last.
    ASSERT_TRUE(harness.reply("slow"));
    ASSERT_TRUE(harness.reply("fast-1"));
    ASSERT_TRUE(harness.reply("fast-2"));

    auto order = harness.reply_order();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order.back(), "slow");
}

}  // namespace
}  // namespace reelvane
