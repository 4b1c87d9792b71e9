#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "recorder/job_context.h"
#include "recorder/job_control.h"
#include "recorder/job_items.h"

namespace reelvane::recorder {

// The recording job itself, started by start_recording_job with the job already marked
// as running. Refuses the whole job when the game's tools are missing (one
// "recording:error" with "workshopToolsMissing"); otherwise records the items in order,
// each one: target check, preparation, the mode's driver, finish_recording, then its
// "recording:item-complete" or "recording:error" and the closing of the game, the HUD
// program and OBS. A failure while a cancel is pending is not reported, except a video
// that OBS did not finish, which is never an item complete; nor is an item cancelled
// before its recording started, which has no video. At the end it
// deletes the demos the queue fetched (not after a cancel, and never a file that was
// there before the job), clears the job flags and sends "recording:complete" or
// "recording:cancelled". Blocks the calling worker for the whole job.
void run_queue(JobContext context, std::vector<nlohmann::json> items, RecordingJobMode mode, JobGuard guard);

}  // namespace reelvane::recorder
