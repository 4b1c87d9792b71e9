#pragma once

#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace reelvane::testing_support {

// Fields of /proc/<pid>/stat after the command name: state, parent, process group,
// session; all zero once the process is gone.
struct ProcStat {
    char state = 0;
    pid_t parent = 0, group = 0, session = 0;
};

inline ProcStat proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ProcStat stat;
    const auto close = text.rfind(')');
    if (close != std::string::npos)
        std::sscanf(text.c_str() + close + 1, " %c %d %d %d", &stat.state, &stat.parent, &stat.group, &stat.session);
    return stat;
}

}  // namespace reelvane::testing_support
