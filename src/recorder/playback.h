#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/telnet_session.h"
#include "recorder/job_context.h"
#include "recorder/spectate.h"

namespace reelvane::recorder {

// What the queue hands to an item's driver.
struct DriverContext {
    const JobContext& job;
    const nlohmann::json& item;
    const nlohmann::json& queue_id;
    const std::string& demo_path;
    game::TelnetSession& console;
    // OBS's file name format as it was before the driver changed it; written back by
    // finish_recording.
    std::optional<std::string>& saved_filename_format;
    // Set once the item's OBS recording runs (StartRecord answered and the output running).
    bool recording_started = false;
    // The chapter file of the video, written by finish_recording once OBS has finished
    // the video itself.
    struct ChapterFile {
        std::filesystem::path path;
        std::string content;
    };
    std::optional<ChapterFile> chapter_file;
};

// The step ids of the shared steps: the round driver's, or the other two drivers'.
struct DriverSteps {
    std::string_view setup;
    std::string_view start;
    std::string_view finish;
};
inline constexpr DriverSteps kRoundSteps{"setup_demo", "start_recording", "finish_recording"};
inline constexpr DriverSteps kPlayerSteps{"preparing_recording", "recording_round", "finishing_recording"};

// Loads the demo in the game: "disconnect", "clearall", playdemo, the wait for the demo
// to play, "demoui", the browser source refresh and the playback settings, each with its
// pause. Errors: the failing command's, the demo wait's, "cancelado".
std::expected<void, std::string> setup_demo_playback(DriverContext& driver, const DriverSteps& steps);

// Saves OBS's file name format and sets it to `video_name`; its failure is the driver's.
std::expected<void, std::string> use_video_name(DriverContext& driver, const std::string& video_name);

// One clip of the item's video.
struct Clip {
    std::int64_t start_tick = 0;
    std::int64_t end_tick = 0;
    SpectateTarget target;
    std::string debug_label;
    std::string chapter_label;
    std::function<void()> on_start;                     // the clip's progress at its start
    std::function<void(std::int64_t percent)> on_wait;  // its progress while it plays
};

// Records the clips of one video into one OBS recording and keeps its chapter list.
class ClipRecorder {
public:
    // Sends the "Starting recording" progress event.
    ClipRecorder(DriverContext& driver, const DriverSteps& steps, std::chrono::milliseconds pause_after_demo_pause);

    enum class Outcome { Recorded, Cancelled };
    // Seeks, spectates, starts (until OBS's output runs) or resumes the recording, lets
    // the clip play and, unless it is the last, pauses the recording and the demo; a
    // cancel seen before the start or resume records nothing more. Errors: a failing
    // console command, a failing start, ResumeRecord or PauseRecord (a video with a hole
    // or a stray stretch is not the asked video).
    std::expected<Outcome, std::string> record(const Clip& clip, bool last);

    // The "Finishing recording" progress event and the chapter file "<video>.txt" of the
    // video output folder (`header`, then the chapter lines joined with line feeds), left
    // for finish_recording to write; no file without a clip.
    void finish(const std::string& video_name, std::optional<std::string> header = std::nullopt);

private:
    DriverContext& driver_;
    DriverSteps steps_;
    std::chrono::milliseconds pause_after_demo_pause_;
    std::vector<std::string> chapters_;
    double recorded_seconds_ = 0;
};

// After the driver, whatever its outcome: stops the OBS recording and waits for OBS to
// finish the file, gives the game its normal input and clock settings back (failures
// ignored), restores OBS's file name format and, once the video is finished, writes its
// chapter file (a write failure is ignored). When the recording had started and OBS did
// not finish the file (a failed StopRecord or wait), the file stays where OBS wrote it
// (what it holds may still play), no chapter file is written and the error reads "OBS no
// terminó el vídeo; lo que grabó queda en la carpeta de vídeos, quizá incompleto:
// <reason>". A file that StopRecord named is deleted when the recording never counted as
// started (its output ran only after the start was given up); only inside the video folder.
std::expected<void, std::string> finish_recording(DriverContext& driver);

}  // namespace reelvane::recorder
