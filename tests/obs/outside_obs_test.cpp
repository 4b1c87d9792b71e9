// A user's own OBS Studio open on the same display, started as a user starts it, survives
// a whole run of the OBS tests, and they pass beside it: they start, look for and end OBS
// only under image names of their own, and their OBS starts beside the user's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "obs_test_support.h"
#include "platform/process.h"

namespace reelvane::obs {
namespace {

using namespace std::chrono_literals;

TEST(OutsideObs, AUsersOwnObsSurvivesAWholeRunOfTheObsTests) {
    if (!std::filesystem::exists(testing::kSystemObs))
        GTEST_SKIP() << "OBS Studio is not installed (" << testing::kSystemObs << ")";
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display: run this test under xvfb-run -a";
    testing::UserObsStudio outside;
    // Started: from here on it holds OBS's one-instance-per-user claim.
    ASSERT_TRUE(outside.wait_until_listening(120s)) << "the user's OBS Studio did not start";
    // It goes by OBS's name as the system knows it, so that a kill by the product's image
    // name would end it.
    EXPECT_EQ(testing::read_text("/proc/" + std::to_string(outside.pid()) + "/comm"), "obs\n");
    EXPECT_TRUE(platform::is_process_running("obs64.exe"));

    for (const char* tests : {OBS_PROFILE_TEST, OBS_SESSION_TEST, OBS_PROCESS_TEST, OBS_STUDIO_E2E_TEST}) {
        SCOPED_TRACE(tests);
        auto ran = platform::run_to_end(
            {.argv = {tests}, .out = platform::Stdio::Inherit, .err = platform::Stdio::Inherit}, 500s);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(*ran, 0) << "the tests failed";
        EXPECT_TRUE(outside.running()) << "the tests ended a process they did not start";
    }
}

}  // namespace
}  // namespace reelvane::obs
