#include "common/json_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using nlohmann::json;
using namespace reelvane;

namespace {

std::string lists(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string objects(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"a":)";
    text += "1";
    return text + std::string(levels, '}');
}

// Objects and lists count alike; brackets inside texts do not count at all.
TEST(ParseJson, NestingUpToTheCapReadsDeeperIsRefused) {
    const std::string refused = "nested deeper than 64 levels";
    for (const auto& nested : {lists, objects}) {
        EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
        EXPECT_EQ(parse_json(nested(kMaxJsonDepth + 1)), std::unexpected(refused));
    }
    const std::string brackets(1000, '[');
    auto text = parse_json(R"({"text": ")" + brackets + R"(\"[{"})");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ((*text)["text"], brackets + "\"[{");
    EXPECT_EQ(parse_json("[[1]]", 1), std::unexpected(std::string("nested deeper than 1 levels")));
    EXPECT_EQ(parse_json(" \t\r\n{\"a\": [1, {\"b\": null}]}\n "), json({{"a", {1, {{"b", nullptr}}}}}));
}

// A text far deeper than the cap, of the size that ended the program in a recursive copy,
// is refused like any other; so is one of many megabytes.
TEST(ParseJson, AVeryDeepTextIsRefusedUnbuilt) {
    for (int levels : {100'000, 8 << 20}) {
        auto parsed = parse_json(R"({"a": )" + lists(levels) + "}");
        ASSERT_FALSE(parsed) << levels;
        EXPECT_EQ(parsed.error(), "nested deeper than 64 levels");
    }
}

// What the parser itself says of `text`, whatever its version words it.
std::string parsers_own_message(const std::string& text) {
    try {
        std::ignore = json::parse(text);
    } catch (const json::parse_error& error) {
        return error.what();
    }
    return {};
}

// A syntax error is an error, never an exception, with the parser's message unchanged. One
// within the cap is no depth error; past the cap the depth is refused first.
TEST(ParseJson, ASyntaxErrorIsAnErrorWithTheParsersMessage) {
    for (const std::string& text :
         std::vector<std::string>{"", "{", "{\"a\": 1} x", "[1,]", "\"\xff\"", "{\"a\" 1}", lists(kMaxJsonDepth) + "x",
                                  std::string(kMaxJsonDepth, '[') + "}"}) {
        SCOPED_TRACE(text);
        std::expected<json, std::string> parsed;
        ASSERT_NO_THROW(parsed = parse_json(text));
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().empty());
        EXPECT_EQ(parsed.error(), parsers_own_message(text));
    }
    EXPECT_EQ(parse_json(std::string(kMaxJsonDepth + 1, '[') + "}"),
              std::unexpected(std::string("nested deeper than 64 levels")));
}

}  // namespace
