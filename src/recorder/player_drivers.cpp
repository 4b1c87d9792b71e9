/*
 * Runs the two drivers that follow one player, point of view and death analysis. Both share one
 * shape: build a plan from the queue item, load the demo and name the video through prepare_video,
 * feed a ClipRecorder one clip at a time in plan order, then call finish with the plan's chapter
 * header. Each Clip, with its progress callbacks, lives for one loop iteration only. Those
 * callbacks capture that iteration's locals by reference. An error from any step returns at once
 * without reaching finish. A cancel only breaks the loop, so finish still runs for the clips
 * already recorded and the driver reports success.
 */
#include "recorder/player_drivers.h"

#include <fmt/format.h>

#include <chrono>

#include "common/log.h"
#include "recorder/job_events.h"
#include "recorder/player_plans.h"
#include "recorder/record_settings.h"
#include "recorder/video_names.h"

namespace reelvane::recorder {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The setup shared by both drivers: the demo loaded, the target and the plan's notes in
// the debug log, the video named. The video name, or the driver's error.
std::expected<std::string, std::string> prepare_video(DriverContext& driver, std::string_view label,
                                                      const ItemPlayer& player, const std::vector<std::string>& notes,
                                                      const std::string& wanted_name) {
    // The kPlayerSteps ids tag every progress event of the setup. A failure here returns the
    // setup's own error before anything is logged or named.
    if (auto ready = setup_demo_playback(driver, kPlayerSteps); !ready) return std::unexpected(ready.error());
    const auto log = driver.job.debug_log();
    // The target lines come first, then the plan's notes, such as rounds or deaths that gave no
    // clip. This lets the debug log explain a video with fewer clips than the item listed.
    for (const auto& line : spec_target_log_lines(label, driver.item, player)) log.write(one_line_for_log(line));
    for (const auto& note : notes) log.write(one_line_for_log(note));
    // The name that comes back from unique_video_name for the configured output folder, not the
    // wanted name, is what OBS gets and what is returned. finish later names the chapter file
    // after it.
    const std::string video_name = unique_video_name(record_video_output_path(driver.job.settings), wanted_name);
    if (auto named = use_video_name(driver, video_name); !named) return std::unexpected(named.error());
    return video_name;
}

}  // namespace

std::expected<void, std::string> record_pov(DriverContext& driver) {
    const PovPlan plan = pov_clip_plan(driver.item, record_pre_round_time(driver.job.settings));
    // This is a reference into the plan, which outlives the loop, so the callbacks can capture it
    // safely.
    const std::string& player = plan.player.target.name;
    auto video_name = prepare_video(driver, "pov", plan.player, plan.notes,
                                    pov_video_name(driver.item, driver.demo_path, unix_millis_now()));
    if (!video_name) return std::unexpected(video_name.error());

    // This counts every entry of the item's "rounds" list, including those that gave no clip.
    // Progress therefore shows list positions: with three entries where the second is skipped,
    // events read 1/3 and then 3/3.
    const auto total = static_cast<std::int64_t>(plan.rounds);
    // The 500ms is the wait after the demo pause between clips.
    ClipRecorder recorder(driver, kPlayerSteps, 500ms);
    for (const PovClip& round : plan.clips) {
        // Checked before building each clip, in addition to the check inside record.
        if (driver.job.cancelled()) break;
        // The ordinal comes from the clip's position in the "rounds" list, not from its index
        // among clips.
        const auto ordinal = static_cast<std::int64_t>(round.entry + 1);
        Clip clip{
            .start_tick = round.start,
            .end_tick = round.end,
            .target = plan.player.target,
            .debug_label = fmt::format("pov ronda {} ({}/{}) {} gototick={} (start={} end={} fin_grab={})",
                                       round.round_key, ordinal, total, log_quoted(player), round.start,
                                       round.round_start, round.round_end, round.end),
            .chapter_label = round.chapter_label,
            .on_start =
                [&] {
                    // Each clip starts by reporting a fixed 80 with the round key, its position
                    // and the player.
                    emit_round_progress(
                        driver.job.shell, driver.queue_id, 80, "recordingRound",
                        fmt::format("Recording round {} ({}/{}): {}", round.round_key, ordinal, total, player),
                        json{{"round", round.round_key}, {"current", ordinal}, {"total", total}, {"player", player}},
                        ordinal, total);
                },
            .on_wait =
                [&](std::int64_t percent) {
                    emit_round_progress(
                        driver.job.shell, driver.queue_id, percent, "recordingRoundProgress",
                        fmt::format("Recording round {}: {}%", round.round_key, percent),
                        json{{"round", round.round_key}, {"progress", percent}, {"current", ordinal}, {"total", total}},
                        ordinal, total);
                },
        };
        // Entries that give no clip still count: a skipped last entry leaves the clip
        // before it paused.
        auto recorded = recorder.record(clip, round.entry + 1 >= plan.rounds);
        // An error skips finish, so no chapter list is prepared and finish_recording writes no
        // chapter file for this recorder.
        if (!recorded) return std::unexpected(recorded.error());
        // A cancel seen by record ends the loop but still reaches finish, so the clips already in
        // the video get their chapters.
        if (*recorded == ClipRecorder::Outcome::Cancelled) break;
    }
    // The header names the player, the demo file and the full entry count, not the number of clips
    // recorded.
    recorder.finish(*video_name, pov_chapter_header(plan, driver.demo_path));
    return {};
}

std::expected<void, std::string> record_death_analysis(DriverContext& driver) {
    const DeathPlan plan = death_clip_plan(driver.item);
    // The entity map line goes before the plan's own notes, so the log shows which entities
    // attacker targets could be resolved from.
    std::vector<std::string> notes = {
        fmt::format("[spec] death entity_map (nombre normalizado → entity): {}", entity_map_text(plan.entity_map))};
    notes.insert(notes.end(), plan.notes.begin(), plan.notes.end());
    auto video_name = prepare_video(driver, "death", plan.player, notes,
                                    death_video_name(driver.item, driver.demo_path, unix_millis_now()));
    if (!video_name) return std::unexpected(video_name.error());

    // Each perspective is exactly one clip, so here the ordinal and total match the clip order.
    // Exactly the final perspective is recorded as last.
    const auto total = static_cast<std::int64_t>(plan.perspectives.size());
    ClipRecorder recorder(driver, kPlayerSteps, 500ms);
    // The cancel check sits in the loop condition, so a cancel between clips goes straight to
    // finish.
    for (std::size_t i = 0; i < plan.perspectives.size() && !driver.job.cancelled(); ++i) {
        const Perspective& view = plan.perspectives[i];
        const std::string& name = view.target.name;
        const auto ordinal = static_cast<std::int64_t>(i + 1);
        // The entity in the debug label reads "Some(<id>)" or "None", depending on whether an
        // attacker's entity was known.
        Clip clip{
            .start_tick = view.start,
            .end_tick = view.end,
            .target = view.target,
            .debug_label = fmt::format(
                "death {} ronda {} ({}/{}) {} entity={} gototick={} muerte={}", view.kind, view.round_key, ordinal,
                total, log_quoted(name),
                view.target.entity_id ? fmt::format("Some({})", *view.target.entity_id) : std::string("None"),
                view.start, view.end),
            .chapter_label = view.chapter_label,
            .on_start =
                [&] {
                    // The start event also carries the perspective kind ("victim" or "attacker"),
                    // so two clips of one death can be told apart.
                    emit_round_progress(driver.job.shell, driver.queue_id, 80, "recordingPerspective",
                                        fmt::format("Recording {} - round {} ({}/{}): {}", view.kind, view.round_key,
                                                    ordinal, total, name),
                                        json{{"perspective", view.kind},
                                             {"round", view.round_key},
                                             {"current", ordinal},
                                             {"total", total},
                                             {"player", name}},
                                        ordinal, total);
                },
            .on_wait =
                [&](std::int64_t percent) {
                    emit_round_progress(
                        driver.job.shell, driver.queue_id, percent, "recordingPerspectiveProgress",
                        fmt::format("Recording {} ({}%)", name, percent),
                        json{{"player", name}, {"progress", percent}, {"current", ordinal}, {"total", total}}, ordinal,
                        total);
                },
        };
        auto recorded = recorder.record(clip, i + 1 >= plan.perspectives.size());
        if (!recorded) return std::unexpected(recorded.error());
        if (*recorded == ClipRecorder::Outcome::Cancelled) break;
    }
    // finish receives the death header with the mode and the seconds before death.
    recorder.finish(*video_name, death_chapter_header(plan, driver.demo_path));
    return {};
}

}  // namespace reelvane::recorder
