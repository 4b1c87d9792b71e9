#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "obs_test_support.h"
#include "platform/process.h"

namespace reelvane::testing_support {

// A game that outlives its kill until the test lets it go, as a game stuck in the kernel
// (on a hung network mount) does: a copy of sleep under the game's image name, started as
// the first process of a PID namespace of its own (util-linux's unshare, inside a user
// namespace of its own, so that no privilege is needed). A second process of that
// namespace is the child of a holder outside it (nsenter), which is kept stopped: the kill
// of the game ends that process too, nobody collects it, and the kernel lets the first
// process of a namespace end only once every other process of it has been collected. The
// game is then ending, still counts as running, and no kill can end it; let_go has the
// holder collect its child, and the game ends.
class HeldGame {
public:
    // Why not, when the kernel refuses the namespaces or the tools are missing.
    static std::expected<std::unique_ptr<HeldGame>, std::string> start(std::string_view image);
    // Lets the game go; every process of it ends with this object.
    ~HeldGame();
    HeldGame(const HeldGame&) = delete;
    HeldGame& operator=(const HeldGame&) = delete;

    // Whether a kill has reached the game: it is ending and waits to be let go.
    bool hit() const;
    void let_go();

private:
    HeldGame() = default;

    obs::testing::TempDir dir_;
    std::unique_ptr<platform::ChildProcess> parent_;  // unshare, the game's parent
    std::unique_ptr<platform::ChildProcess> holder_;  // nsenter, stopped; destroyed first
    pid_t game_ = 0;
    pid_t held_ = 0;  // the holder's child, inside the game's namespace
};

}  // namespace reelvane::testing_support
