/*
 * Tests for turning a window description into a WindowConfig, parsing hex colors, checking event
 * names, resolving page addresses, decompressing the embedded pages, and reading bridge messages
 * and payloads against their size and depth caps. Each test feeds fixed inputs and checks either
 * the parsed fields or that the input is refused. The refusal cases also pin the prefix or exact
 * text of the error message, so changing a message string changes what these tests expect.
 */
#include <gtest/gtest.h>

#include "common/json_parse.h"
#include "webview/bridge.h"
#include "webview/color.h"
#include "webview/embedded_pages.h"
#include "webview/shell.h"

namespace reelvane::webview {
namespace {

using Json = nlohmann::json;

// Every member of the description is given here except "url" and "visible", so the last checks
// show that a missing "visible" reads as true and a missing "url" stays empty.
TEST(WindowConfigFromJson, ReadsTheMainWindowDescription) {
    auto config = window_config_from_json(Json::parse(R"({
        "label": "main", "title": "Reelvane", "width": 1280, "height": 800,
        "minWidth": 960, "minHeight": 600, "resizable": true, "fullscreen": false,
        "maximized": true, "decorations": false, "backgroundColor": "#18181B"})"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->label, "main");
    EXPECT_EQ(config->title, "Reelvane");
    EXPECT_EQ(config->width, 1280);
    EXPECT_EQ(config->height, 800);
    EXPECT_EQ(config->min_width, 960);
    EXPECT_EQ(config->min_height, 600);
    EXPECT_TRUE(config->resizable);
    EXPECT_FALSE(config->fullscreen);
    EXPECT_TRUE(config->maximized);
    EXPECT_FALSE(config->decorations);
    EXPECT_TRUE(config->visible);
    EXPECT_EQ(config->background_color, "#18181B");
    EXPECT_FALSE(config->url);
}

// Only label, visible and url are set, so every other field must equal a default-constructed
// WindowConfig. An absent minWidth stays empty rather than becoming zero.
TEST(WindowConfigFromJson, KeepsDefaultsForMissingMembers) {
    auto config = window_config_from_json(Json{{"label", "hidden"}, {"visible", false}, {"url", "https://x.test/"}});
    ASSERT_TRUE(config) << config.error();
    WindowConfig defaults;
    EXPECT_EQ(config->width, defaults.width);
    EXPECT_EQ(config->height, defaults.height);
    EXPECT_FALSE(config->min_width);
    EXPECT_TRUE(config->decorations);
    EXPECT_FALSE(config->visible);
    EXPECT_EQ(config->background_color, defaults.background_color);
    EXPECT_EQ(config->url, "https://x.test/");
}

// Each input breaks one rule: not an object, a missing, empty or non-text label, a member of the
// wrong kind, a zero or negative size, a malformed color, or a null url. Every refusal must carry
// the same "window description: " prefix.
TEST(WindowConfigFromJson, RejectsMissingLabelAndWrongKinds) {
    for (const char* text : {
             R"([])",
             R"({})",
             R"({"label": ""})",
             R"({"label": 7})",
             R"({"label": "main", "title": 1})",
             R"({"label": "main", "width": "1280"})",
             R"({"label": "main", "height": 0})",
             R"({"label": "main", "minWidth": -5})",
             R"({"label": "main", "maximized": "yes"})",
             R"({"label": "main", "decorations": 0})",
             R"({"label": "main", "backgroundColor": "#18181"})",
             R"({"label": "main", "backgroundColor": "red"})",
             R"({"label": "main", "url": null})",
         }) {
        auto config = window_config_from_json(Json::parse(text));
        EXPECT_FALSE(config) << text;
        if (!config) {
            // Guarded so that an input that was wrongly accepted does not also call error() on a
            // value.
            EXPECT_TRUE(config.error().starts_with("window description: ")) << config.error();
        }
    }
}

TEST(ParseColor, ReadsHexForms) {
    auto opaque = parse_color("#18181B");
    ASSERT_TRUE(opaque);
    EXPECT_DOUBLE_EQ(opaque->red, 0x18 / 255.0);
    EXPECT_DOUBLE_EQ(opaque->blue, 0x1B / 255.0);
    EXPECT_DOUBLE_EQ(opaque->alpha, 1.0);
    // The four-digit shorthand doubles each digit, so "f" reads as 0xff, which is 1.0, and the
    // alpha digit "8" reads as 0x88.
    auto shorthand = parse_color("#f008");
    ASSERT_TRUE(shorthand);
    EXPECT_DOUBLE_EQ(shorthand->red, 1.0);
    EXPECT_DOUBLE_EQ(shorthand->alpha, 0x88 / 255.0);
    // The refused forms are empty text, a lone '#', a missing '#', five digits, non-hex digits and
    // seven digits.
    for (const char* bad : {"", "#", "18181B", "#12345", "#gggggg", "#1234567"}) EXPECT_FALSE(parse_color(bad)) << bad;
}

// Letters and digits are allowed, plus the marks '-', ':', '/' and '_'. A space, a dot, a
// non-ASCII letter, a control character, '*' and '?' are refused, and so is an empty name.
TEST(EventNames, AllowLettersDigitsAndFourMarks) {
    for (const char* name : {"provision-status", "recording:result:abc-123", "tabs:state", "a/b_c", "X9"})
        EXPECT_TRUE(is_valid_event_name(name)) << name;
    for (const char* name : {"", "recording:result:a b", "a.b", "ñ", "a\nb", "a*", "downloads:result:1?"})
        EXPECT_FALSE(is_valid_event_name(name)) << name;
}

// No address, an empty one or a relative path all resolve to the embedded index page. An address
// that already has a scheme is returned unchanged.
TEST(PageUrl, ResolvesEmbeddedAndAbsoluteAddresses) {
    EXPECT_EQ(page_url(std::nullopt), "reelvane://localhost/index.html");
    EXPECT_EQ(page_url(""), "reelvane://localhost/index.html");
    EXPECT_EQ(page_url("index.html"), "reelvane://localhost/index.html");
    EXPECT_EQ(page_url("/index.html"), "reelvane://localhost/index.html");
    EXPECT_EQ(page_url("https://eu.reelvane.example/2d"), "https://eu.reelvane.example/2d");
    EXPECT_EQ(page_url("about:blank"), "about:blank");
}

TEST(PageUrl, TheStoppedPageCarriesTheAddressPercentEncoded) {
    // Every reserved character of the address is percent-encoded: ':' as %3A, '/' as %2F, '?' as
    // %3F, '=' as %3D, '&' as %26, the space as %20 and '#' as %23.
    const std::string url = stopped_page_url("https://eu.reelvane.example/2d?a=1&b=x y#top");
    EXPECT_EQ(
        url,
        "reelvane://localhost/stopped.html?address=https%3A%2F%2Feu.reelvane.example%2F2d%3Fa%3D1%26b%3Dx%20y%23top");
    // The stopped page is recognized with or without a query, but only under the embedded origin
    // and only when the path matches exactly.
    EXPECT_TRUE(is_stopped_page(url));
    EXPECT_TRUE(is_stopped_page("reelvane://localhost/stopped.html"));
    EXPECT_FALSE(is_stopped_page("reelvane://localhost/stopped.html.old"));
    EXPECT_FALSE(is_stopped_page("reelvane://localhost/index.html"));
    EXPECT_FALSE(is_stopped_page("https://eu.reelvane.example/stopped.html"));
}

// Exactly two pages are embedded, in this order. Each must decompress to a Spanish-language HTML
// document that is larger than its compressed form.
TEST(EmbeddedPages, PagesDecompress) {
    auto pages = embedded_pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].path, "/index.html");
    EXPECT_EQ(pages[1].path, "/stopped.html");
    for (const auto& page : pages) {
        auto html = brotli_decompress(page.brotli);
        ASSERT_TRUE(html) << page.path << ": " << html.error();
        EXPECT_NE(html->find("<html lang=\"es\">"), std::string::npos) << page.path;
        EXPECT_LT(page.brotli.size(), html->size()) << page.path;
    }

    // A stream cut in half and a few arbitrary bytes must both fail, not decompress to partial
    // output.
    auto cut = pages[0].brotli.first(pages[0].brotli.size() / 2);
    EXPECT_FALSE(brotli_decompress(cut));
    std::vector<std::uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef, 0x00};
    EXPECT_FALSE(brotli_decompress(garbage));
}

TEST(BridgeMessages, ParsesEmitsAndWindowOperations) {
    // The payload arrives as JSON text inside a string member. After parsing it is the unescaped
    // text, not a parsed value.
    auto emit =
        bridge::parse_message(R"({"token":"t","kind":"emit","event":"recording:call","payload":"{\"id\":\"1\"}"})");
    ASSERT_TRUE(emit) << emit.error();
    EXPECT_EQ(emit->token, "t");
    auto& body = std::get<bridge::EmitMessage>(emit->body);
    EXPECT_EQ(body.event, "recording:call");
    EXPECT_EQ(body.payload, R"({"id":"1"})");

    auto drag = bridge::parse_message(R"({"token":"t","kind":"window","op":"startDragging"})");
    ASSERT_TRUE(drag) << drag.error();
    EXPECT_EQ(std::get<bridge::WindowMessage>(drag->body).op, bridge::WindowOp::StartDragging);

    // Refused cases: text that is not JSON, a JSON value that is not an object, a missing token,
    // an invalid event name, a payload that is not valid JSON, a missing payload, an unknown
    // window operation and an unknown kind.
    for (const char* bad : {
             "not json",
             R"("a text")",
             R"({"kind":"emit","event":"a","payload":"null"})",
             R"({"token":"t","kind":"emit","event":"a b","payload":"null"})",
             R"({"token":"t","kind":"emit","event":"a","payload":"{broken"})",
             R"({"token":"t","kind":"emit","event":"a"})",
             R"({"token":"t","kind":"window","op":"setFullscreen"})",
             R"({"token":"t","kind":"invoke"})",
         })
        EXPECT_FALSE(bridge::parse_message(bad)) << bad;
}

TEST(BridgeScripts, DispatchWritesThePayloadAsAsciiJsonForOneOrigin) {
    bridge::DispatchScript dispatch("provision-status", Json{{"message", "</script>\u2028ñ"}});
    EXPECT_EQ(dispatch.for_origin("reelvane://localhost"),
              R"(if(location.protocol+'//'+location.host==="reelvane://localhost"&&window.__REELVANE__))"
              R"(window.__REELVANE__.__dispatch("provision-status",{"message":"</script>\u2028\u00f1"});)");
}

// Builds depth nested empty arrays, for example nested(3) gives "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeCaps, PayloadsOverTheCapsAreRefusedWithTheirRequestId) {
    using Reason = RefusedEvent::Reason;
    struct Case {
        std::string name;
        std::string payload;
        std::optional<Reason> reason;
        std::optional<std::string> id;
    };
    // A string value whose length alone is the payload cap, so any prefix longer than the cap is
    // too large before it is even complete.
    const std::string large = R"({"id":"big","method":"m","payload":")" + std::string(bridge::kMaxPayloadBytes, 'x');
    // A request id is reported only when a top-level "id" is read before the cap is hit. An id
    // placed after deep nesting, or one nested inside another object, yields none. Text that is
    // not JSON is not refused here.
    const std::vector<Case> cases = {
        {"within the caps", R"({"id":"a","payload":)" + nested(kMaxJsonDepth - 1) + "}", std::nullopt, {}},
        {"one level too deep", R"({"id":"deep","payload":)" + nested(kMaxJsonDepth) + "}", Reason::TooDeep, "deep"},
        {"very deep, id after it", R"({"payload":)" + nested(100'000) + R"(,"id":"late"})", Reason::TooDeep,
         std::nullopt},
        {"cut just past the cap", large.substr(0, bridge::kMaxPayloadBytes + 1), Reason::TooLarge, "big"},
        {"nested id is no request id", R"({"p":{"id":"inner"},"q":)" + nested(70) + "}", Reason::TooDeep, std::nullopt},
        {"not JSON is the listener's to judge", "{id: r-1}", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto refused = bridge::check_payload(c.payload);
        // A refusal must come exactly when a reason is expected. Cases that pass stop after this
        // check.
        ASSERT_EQ(refused.has_value(), c.reason.has_value()) << c.name;
        if (!refused) continue;
        EXPECT_EQ(refused->reason, *c.reason) << c.name;
        EXPECT_EQ(refused->request_id, c.id) << c.name;
    }
}

// Messages over the depth or size cap fail with fixed texts before any member such as the token is
// looked at.
TEST(BridgeCaps, MessagesOverTheCapsAreRefusedUnread) {
    auto deep = bridge::parse_message(R"({"token":"t","kind":"emit","event":"a","x":)" + nested(100'000) +
                                      R"(,"payload":"null"})");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "message nested deeper than 64 levels");
    auto large = bridge::parse_message(std::string(bridge::kMaxMessageBytes + 1, ' '));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), "message larger than 33619968 bytes");
}

}  // namespace
}  // namespace reelvane::webview
