#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "src/agent/probe/bounds.hpp"
#include "src/agent/probe/proc_files.hpp"
#include "src/agent/probe/proc_stat.hpp"
#include "src/agent/probe/thread_wait.hpp"

namespace quillo::agent::probe {

// One process of the leader's tree, as the walk read it.
struct Member {
  pid_t pid;
  ProcStat stat;
  std::vector<pid_t> tids;
  std::vector<TaskLine> lines;  // each thread's system call line, in the order of tids
};

// Every process of the leader's tree, walked breadth first once per probe:
// the foreground group of the session's terminal and of each terminal a relay
// leads to are found in it. Each thread's system call line is read as the
// walk meets the thread, before its children. A process whose state, threads or children may
// not be read (/proc mounted with hidepid) might be in a group or lead to one
// that is: `denied` says so, and the walk goes on with the rest.
struct ProcessTree {
  std::vector<Member> processes;  // at most bounds.processes
  bool truncated = false;         // the tree has more processes than that
  std::optional<std::string> denied;

  // The foreground group of /dev/pts/<index>, as a process of the tree whose
  // controlling terminal it is sees it; nothing if there is none.
  std::optional<pid_t> foreground_of(int index) const;
};

// Walks the tree of `leader`, whose stat line is `head`.
ProcessTree walk_tree(const ProcFiles& files, pid_t leader, const ProcStat& head,
                      const Bounds& bounds);

}  // namespace quillo::agent::probe
