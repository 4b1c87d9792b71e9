#include <gtest/gtest.h>

#include "webview/bridge.h"
#include "webview/color.h"
#include "webview/embedded_pages.h"
#include "webview/shell.h"

namespace reelvane::webview {
namespace {

using Json = nlohmann::json;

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
    auto shorthand = parse_color("#f008");
    ASSERT_TRUE(shorthand);
    EXPECT_DOUBLE_EQ(shorthand->red, 1.0);
    EXPECT_DOUBLE_EQ(shorthand->alpha, 0x88 / 255.0);
    for (const char* bad : {"", "#", "18181B", "#12345", "#gggggg", "#1234567"}) EXPECT_FALSE(parse_color(bad)) << bad;
}

TEST(EventNames, AllowLettersDigitsAndFourMarks) {
    for (const char* name : {"provision-status", "recording:result:abc-123", "tabs:state", "a/b_c", "X9"})
        EXPECT_TRUE(is_valid_event_name(name)) << name;
    for (const char* name : {"", "recording:result:a b", "a.b", "ñ", "a\nb", "a*", "downloads:result:1?"})
        EXPECT_FALSE(is_valid_event_name(name)) << name;
}

TEST(PageUrl, ResolvesEmbeddedAndAbsoluteAddresses) {
    EXPECT_EQ(page_url(std::nullopt), "reelvane://localhost/index.html");
    EXPECT_EQ(page_url(""), "reelvane://localhost/index.html");
    EXPECT_EQ(page_url("index.html"), "reelvane://localhost/index.html");
    EXPECT_EQ(page_url("/index.html"), "reelvane://localhost/index.html");
    EXPECT_EQ(page_url("https://eu.reelvane.example/2d"), "https://eu.reelvane.example/2d");
    EXPECT_EQ(page_url("about:blank"), "about:blank");
}

TEST(EmbeddedPages, SplashPageDecompresses) {
    auto pages = embedded_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].path, "/index.html");
    auto html = brotli_decompress(pages[0].brotli);
    ASSERT_TRUE(html) << html.error();
    EXPECT_NE(html->find("<html lang=\"es\">"), std::string::npos);
    EXPECT_LT(pages[0].brotli.size(), html->size());

    auto cut = pages[0].brotli.first(pages[0].brotli.size() / 2);
    EXPECT_FALSE(brotli_decompress(cut));
    std::vector<std::uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef, 0x00};
    EXPECT_FALSE(brotli_decompress(garbage));
}

TEST(BridgeMessages, ParsesEmitsAndWindowOperations) {
    auto emit = bridge::parse_message(R"({"token":"t","kind":"emit","event":"recording:call","payload":"{\"id\":\"1\"}"})");
    ASSERT_TRUE(emit) << emit.error();
    EXPECT_EQ(emit->token, "t");
    auto& body = std::get<bridge::EmitMessage>(emit->body);
    EXPECT_EQ(body.event, "recording:call");
    EXPECT_EQ(body.payload, R"({"id":"1"})");

    auto drag = bridge::parse_message(R"({"token":"t","kind":"window","op":"startDragging"})");
    ASSERT_TRUE(drag) << drag.error();
    EXPECT_EQ(std::get<bridge::WindowMessage>(drag->body).op, bridge::WindowOp::StartDragging);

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

TEST(BridgeScripts, DispatchWritesThePayloadAsAsciiJson) {
    auto dispatch = bridge::dispatch_script("provision-status", Json{{"message", "</script>\u2028ñ"}});
    EXPECT_EQ(dispatch, R"(window.__REELVANE__&&window.__REELVANE__.__dispatch("provision-status",)"
                        R"({"message":"</script>\u2028\u00f1"});)");
}

}  // namespace
}  // namespace reelvane::webview
