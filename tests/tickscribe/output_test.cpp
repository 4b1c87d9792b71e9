#include "output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tickscribe {
namespace {

std::string golden(const std::string& name) {
    std::ifstream file(std::string(REELVANE_SOURCE_DIR) + "/tests/tickscribe/golden/" + name, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << name;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct QuoteCase {
    std::string text;
    std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class QuoteJsonTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteJsonTest, Escapes) { EXPECT_EQ(quoteJson(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteJsonTest,
    ::testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"plain", "\"plain\""}, QuoteCase{"a\"b\\c", R"("a\"b\\c")"},
                      QuoteCase{"<>&", R"("\u003c\u003e\u0026")"}, QuoteCase{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
                      QuoteCase{std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
                      QuoteCase{"\x7f/", "\"\x7f/\""}, QuoteCase{"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
                      QuoteCase{"\xC3\xBC\xE2\x9C\x93\xF0\x9F\x98\x80", "\"\xC3\xBC\xE2\x9C\x93\xF0\x9F\x98\x80\""},
                      QuoteCase{"a\xff"
                                "b",
                                R"("a\ufffdb")"},
                      QuoteCase{"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut short
                      QuoteCase{"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
                      QuoteCase{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
                      QuoteCase{"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
                      QuoteCase{"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"}));

TEST(SerializeOutputTest, FullAnalysisMatchesGolden) {
    Output output;
    output.PlayersInfo = {
        {"<b>&amp", "Clan \"A\"", 76561197966986733ULL, 3},
        {"\xC3\x9Cn\xC3\xAF"
         "code \xE2\x9C\x93",
         "", 18446744073709551615ULL, 12},
        {"bad\xff\xfe byte \xe2\x82 \xed\xa0\x80 \xc0\xaf", "tab\there\\", 0, -1},
        {"line\xE2\x80\xA8sep\xE2\x80\xA9", "ctl\x01\x1f\x7f\b\f\n\r", 1, 0},
    };
    for (int n = 1; n <= 12; ++n) {
        RoundData round{n, 640 * n, 640 * n + 260, {}};
        if (n == 1) round.Deaths = {{"a", 712, std::nullopt}, {"", 800, "<b>&amp"}};
        if (n == 12) round.Deaths = {{"x", 50000, "y"}};
        output.RoundData[std::to_string(n)] = round;
    }
    EXPECT_EQ(serializeOutput(output), golden("full_analysis.json"));
}

TEST(SerializeOutputTest, FailedAnalysisIsFiveLines) {
    Output output;
    output.ErrorMessage = "Error opening demo file: /no/such <dir>/x.dem: No such file or directory";
    EXPECT_EQ(serializeOutput(output), golden("failed_analysis.json"));
}

}  // namespace
}  // namespace tickscribe
