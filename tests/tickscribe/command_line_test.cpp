/*
 * Checks parseArgs, which turns an argument list into a demo path, an output path and a help flag,
 * or into an error text. The parameterized cases share one shape. An empty expected demo means
 * parsing must fail, and the output field then holds the exact error. A non-empty one gives both
 * paths, with the output either named by -o or --output or derived from the demo name.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickscribe {
namespace {

constexpr const char* kUsage = "Uso: tickscribe <path_to_demo> [-o output.json]";
constexpr const char* kMissingOutput = "-o requiere un argumento";

struct ArgsCase {
    std::vector<std::string> args;
    std::string demo;    // expected demo path; empty when parsing fails
    std::string output;  // expected output path, or the expected error text
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class ParseArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, GivesPathsOrError) {
    const ArgsCase& c = GetParam();
    // The result is used like an expected value: has_value() on success, error() with the message
    // otherwise.
    const auto line = parseArgs(c.args);
    if (c.demo.empty()) {
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(line.error(), c.output);
    } else {
        ASSERT_TRUE(line.has_value()) << line.error();
        EXPECT_EQ(line->demoPath, c.demo);
        EXPECT_EQ(line->outputPath, c.output);
    }
}

// "-h" and "--help" ask for the usage line wherever they stand, but as the value of "-o".
TEST(ParseArgsTest, HelpIsAskedByEitherFlagExceptAsTheOutput) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"match.dem", "-h"}, {"--help", "-o"}, {"-o", "out.json", "--help", "match.dem"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto line = parseArgs(args);
        ASSERT_TRUE(line.has_value()) << line.error();
        EXPECT_TRUE(line->helpAsked);
    }
    const std::vector<std::string> asOutput{"match.dem", "-o", "--help"};
    const auto line = parseArgs(asOutput);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_FALSE(line->helpAsked);
    EXPECT_EQ(line->outputPath, "--help");
    const std::vector<std::string> dotted{"./--help"};
    // A leading ./ keeps a path beginning with --help from being read as the flag.
    EXPECT_EQ(parseArgs(dotted)->demoPath, "./--help");
}

// The first positional argument wins and later ones are ignored. The last -o counts, and -o takes
// the next word even when it is -o. Empty words are skipped, so an empty -o value falls back to
// derivation, while --output=x.json and -ox are plain paths. Derivation replaces only an extension
// in the last path part, for both / and \. Thus demos.v2\match gains _analysis.json whole, match.
// drops its dot, and .dem becomes _analysis.json.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsTest,
    ::testing::Values(
        ArgsCase{{}, "", kUsage}, ArgsCase{{"-o", "out.json"}, "", kUsage}, ArgsCase{{""}, "", kUsage},
        ArgsCase{{"match.dem", "-o"}, "", kMissingOutput}, ArgsCase{{"match.dem", "--output"}, "", kMissingOutput},
        ArgsCase{{"-o", "x.json", "-o"}, "", kMissingOutput}, ArgsCase{{"a.dem", "b.dem"}, "a.dem", "a_analysis.json"},
        ArgsCase{{"-o", "x.json", "-o", "y.json", "a.dem"}, "a.dem", "y.json"},
        ArgsCase{{"--output", "out.json", "match.dem"}, "match.dem", "out.json"},
        ArgsCase{{"-o", "out.json", "match.dem"}, "match.dem", "out.json"},
        ArgsCase{{"match.dem", "-o", "-o"}, "match.dem", "-o"},
        ArgsCase{{"-o", "", "x.dem"}, "x.dem", "x_analysis.json"}, ArgsCase{{"", "x.dem"}, "x.dem", "x_analysis.json"},
        ArgsCase{{"--output=x.json", "a.dem"}, "--output=x.json", "--output=x_analysis.json"},
        ArgsCase{{"-ox", "a.dem"}, "-ox", "-ox_analysis.json"},
        ArgsCase{{"C:\\demos\\match.dem"}, "C:\\demos\\match.dem", "C:\\demos\\match_analysis.json"},
        ArgsCase{{"C:\\demos.v2\\match"}, "C:\\demos.v2\\match", "C:\\demos.v2\\match_analysis.json"},
        ArgsCase{{"/home/u/demos.v2/match"}, "/home/u/demos.v2/match", "/home/u/demos.v2/match_analysis.json"},
        ArgsCase{{"match.tar.dem"}, "match.tar.dem", "match.tar_analysis.json"},
        ArgsCase{{"match."}, "match.", "match_analysis.json"}, ArgsCase{{"match"}, "match", "match_analysis.json"},
        ArgsCase{{".dem"}, ".dem", "_analysis.json"}));

}  // namespace
}  // namespace tickscribe
