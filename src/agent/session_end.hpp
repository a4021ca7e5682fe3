#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace quillo::agent {

// Each signal of the ending sequence is followed by a pause of up to this
// long, cut short once every process it was sent to is gone.
inline constexpr std::chrono::milliseconds kEndStepDelay{100};
// After SIGKILL, the longest wait for the processes to be gone.
inline constexpr std::chrono::milliseconds kEndKilledBound{2000};
// The most processes of one session that are signalled (a fork bomb is
// bounded by the number of passes instead: see end_session).
inline constexpr std::size_t kEndMaxProcesses = 4096;

// The live processes of terminal session `sid`, other than `sid` itself,
// from /proc: their session id is `sid` (processes that left it with setsid
// are not). Zombies are left out.
std::vector<pid_t> session_members(pid_t sid);

// Ends every process that is still in terminal session `sid` (its leader is
// ended by its owner first): SIGHUP, SIGCONT, SIGINT, SIGTERM, each followed
// by up to kEndStepDelay, then SIGKILL and up to kEndKilledBound. Processes
// are signalled through pidfds where the kernel has them (no pid reuse can
// misdirect a signal); the session is looked at again before each signal, so
// a process forked meanwhile gets the rest of the sequence. Returns how many
// processes were still there after the last signal.
std::size_t end_session(pid_t sid);

}  // namespace quillo::agent
