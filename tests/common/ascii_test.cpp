#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace reelvane;

namespace {

// The ends of HTTP header values, INI lines and version files lose the C locale's white
// space, nothing else: inner blanks and Unicode spaces stay.
TEST(TrimAsciiSpace, TakesTheCLocalesWhiteSpaceOffBothEnds) {
    struct Case {
        std::string text, trimmed;
    };
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {" \t\n\v\f\r", ""},
             {"7.1.5\r\n", "7.1.5"},
             {" \thttps://example.test/a b\r", "https://example.test/a b"},
             {"\u00a0key = value\u3000", "\u00a0key = value\u3000"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_ascii_space(c.text), c.trimmed);
    }
}

}  // namespace
