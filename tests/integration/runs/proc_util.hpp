// Process checks for the run tests: whether a pid or any member of a process group still lives.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace varnel::testing::runs {

// State letter and process group of a pid from /proc, or false when it is gone.
inline bool proc_stat(pid_t pid, char& state, pid_t& group) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 2));
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    group = static_cast<pid_t>(pgrp);
    return true;
}

// Alive and not a zombie.
inline bool alive(pid_t pid) {
    char state = 0;
    pid_t group = 0;
    return proc_stat(pid, state, group) && state != 'Z';
}

// Number of live (non-zombie) processes in the group.
inline int live_in_group(pid_t pgid) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        char state = 0;
        pid_t group = 0;
        if (proc_stat(static_cast<pid_t>(std::stol(name)), state, group) && group == pgid && state != 'Z') ++n;
    }
    return n;
}

// Poll until the predicate holds or about `tries` × 20 ms have passed; the tests assert on the
// outcome, never on the time it took.
template <class F>
bool eventually(F f, int tries = 500) {
    for (int i = 0; i < tries; ++i) {
        if (f()) return true;
        usleep(20000);
    }
    return f();
}

}  // namespace varnel::testing::runs
