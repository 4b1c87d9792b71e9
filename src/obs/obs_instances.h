#pragma once

namespace reelvane::obs {

// Whether the program's OBS starts while other OBS Studio instances of the same user run.
// OBS Studio refuses a second instance of a user anywhere on the machine unless told to
// run beside them ("--multi"). The product ends every OBS of its image name before it
// starts its own and needs no more; an OBS under an image name of its own, which leaves
// a user's OBS open, has to start beside it.
enum class ObsInstances { Single, BesideOthers };

}  // namespace reelvane::obs
