// A process named "obs" that the OBS tests did not start, as a user's own OBS Studio
// open beside them, survives a whole run of them: they start, look for and end OBS only
// under image names of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "obs_test_support.h"
#include "platform/process.h"

namespace reelvane::obs {
namespace {

using namespace std::chrono_literals;

TEST(OutsideObs, AProcessNamedObsSurvivesAWholeRunOfTheObsTests) {
    testing::TempDir dir;
    const auto program = dir.path() / "obs";
    std::filesystem::copy_file("/bin/sleep", program);
    auto outside = platform::ChildProcess::spawn({.argv = {program.string(), "3600"}});
    ASSERT_TRUE(outside) << outside.error();
    // It goes by OBS's name as the system knows it, so that a kill by the product's image
    // name would end it.
    EXPECT_EQ(testing::read_text("/proc/" + std::to_string((*outside)->pid()) + "/comm"), "obs\n");
    EXPECT_TRUE(platform::is_process_running("obs64.exe"));

    for (const char* tests : {OBS_PROFILE_TEST, OBS_SESSION_TEST, OBS_PROCESS_TEST, OBS_STUDIO_E2E_TEST}) {
        SCOPED_TRACE(tests);
        auto ran = platform::run_to_end(
            {.argv = {tests}, .out = platform::Stdio::Inherit, .err = platform::Stdio::Inherit}, 500s);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(*ran, 0) << "the tests failed";
        EXPECT_TRUE((*outside)->running()) << "the tests ended a process they did not start";
    }
}

}  // namespace
}  // namespace reelvane::obs
