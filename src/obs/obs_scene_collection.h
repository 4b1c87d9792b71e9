#pragma once

#include <string_view>

#include "common/settings_store.h"

namespace reelvane::obs {

// Sets "settings"."device_id" of every source named exactly "Mic" in the program's scene
// collection to `device_id` ("default": the system's default microphone), adding an
// empty "settings" object where a source has none and leaving a "settings" that is not
// an object alone. The file is written back whole (two-space indentation, keys in byte
// order) also when no source changed, through a temporary file renamed over it, with
// its permissions kept. A missing file is left missing; one that cannot be read or is
// not JSON (or nests deeper than kMaxJsonDepth levels) is left as it is and a log line
// says so. Nothing happens without an OBS folder. Never fails. Blocking: file work, under
// one process-wide lock.
void set_scene_microphone(const SettingsStore& settings, std::string_view device_id);

}  // namespace reelvane::obs
