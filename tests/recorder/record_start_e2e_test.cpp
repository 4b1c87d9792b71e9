// A round job cancelled right after its StartRecord, against the fake game and Debian's
// OBS Studio, which answers StartRecord before its record output runs: every run ends
// either with the item complete and a video ffprobe reads, or with the item failed and
// no file of it in the video folder.
#include <gtest/gtest.h>

#include <thread>

#include "job_fixture.h"
#include "obs_studio_job.h"
#include "recorder/round_rec_state.h"
#include "shell/dispatcher.h"

namespace reelvane::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::read_file;

using RecordStartE2E = ObsStudioJobTest;

TEST_F(RecordStartE2E, ACancelRightAfterStartRecordLeavesAVideoOrNoFile) {
    const auto demo = world_.make_demo("a.dem");
    int complete = 0;
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string name = "run" + std::to_string(run);
        const std::size_t before = shell_.emitted().size();
        auto reply = run_recording_method(app_, app_.obs_state(), "startRoundRecording",
                                          {{"items", {round_item(run, demo, name)}}});
        ASSERT_TRUE(reply && (*reply)["started"] == true);

        // The clip's start event comes right before its StartRecord is sent: the cancel
        // lands while OBS answers it and gets its output running.
        wait_for_job_event(before, "recording:progress Recording player 1/1: alice", 1ms);
        const auto events = cancel_job(before, 20ms);
        ASSERT_GE(events.size(), 2u) << ::testing::PrintToString(events);
        ASSERT_EQ(events.back(), "recording:cancelled") << ::testing::PrintToString(events);
        const std::string outcome = *(events.end() - 2);

        const auto videos = videos_named(name);
        if (outcome == "recording:item-complete") {
            ++complete;
            ASSERT_EQ(videos.size(), 1u);
            EXPECT_TRUE(testing_support::video_seconds(videos[0])) << "ffprobe cannot read " << videos[0];
            EXPECT_EQ(read_file(fs::path(videos[0]).replace_extension(".txt")), "0:00 alice");
        } else {
            EXPECT_TRUE(outcome.starts_with("recording:error ")) << ::testing::PrintToString(events);
            EXPECT_TRUE(videos.empty()) << ::testing::PrintToString(videos);
        }
        EXPECT_FALSE(testing_support::obs_running());
    }
    std::cerr << complete << " of 10 runs complete with their video\n";
}

}  // namespace
}  // namespace reelvane::recorder
