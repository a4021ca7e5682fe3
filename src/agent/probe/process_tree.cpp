/*
 * Walks a process tree breadth first from the leader, reading each member's stat line, its thread
 * list and each thread's system call line, and queueing the numbers found in every thread's
 * children file. One queue holds the processes found: the walk's index runs along it, and its
 * length also stops further children from being read. A failure that means the process went away
 * skips it quietly. Any other failure records the first reason in `denied`, and the walk goes on
 * with the rest.
 */
#include "src/agent/probe/process_tree.hpp"

#include <fcntl.h>

#include <charconv>

#include "src/agent/probe/thread_wait.hpp"

namespace quillo::agent::probe {

std::optional<pid_t> ProcessTree::foreground_of(int index) const {
  for (const auto& member : processes) {
    // pts_index(0) is nothing, so a member without a controlling terminal never matches. The first
    // member on /dev/pts/2 (tty_nr 0x8802) answers for index 2.
    if (pts_index(member.stat.tty_nr) == index) return member.stat.tpgid;
  }
  return std::nullopt;
}

ProcessTree walk_tree(const ProcFiles& files, pid_t leader, const ProcStat& head,
                      const Bounds& bounds) {
  ProcessTree tree;
  // Processes are queued in the order found; a queue longer than the bound
  // ends in truncation when its last one is reached, so no more are queued.
  std::vector<pid_t> queue{leader};
  auto deny = [&tree](std::string why) {
    // Only the first reason is kept; later ones are dropped.
    if (!tree.denied) tree.denied = std::move(why);
  };
  char buffer[kSmallFileBytes];
  for (std::size_t next = 0; next < queue.size(); ++next) {
    pid_t pid = queue[next];
    // `next` counts from 0. With bounds.processes 3, reaching queue index 3 ends the walk with
    // three members and `truncated` set.
    if (next + 1 > bounds.processes) {
      tree.truncated = true;
      break;
    }
    ProcPath base = ProcPath("/proc/").add(pid);
    Member member{pid, {}, {}, {}};
    // The leader's stat line comes from the caller and is not read again.
    if (pid == leader) {
      member.stat = head;
    } else {
      ProcPath path = base.with("/stat");
      auto text = files.read_kept(path, buffer);
      if (!text) {
        if (!gone(text.error())) {
          deny("cannot inspect process " + std::to_string(pid) + ": " + std::string(path.view()) +
               ": " + describe(text.error()));
        }
        continue;
      }
      auto stat = parse_stat(*text);
      if (!stat) continue;  // not a process's line: gone and its number reused
      member.stat = std::move(*stat);
    }
    ProcPath task = base.with("/task");
    // At most bounds.threads + 1 numbers are listed, so a count above the bound shows that there
    // are too many threads.
    if (auto listed = files.numbers_kept(task, bounds.threads, member.tids); !listed) {
      if (!gone(listed.error())) {
        deny("cannot inspect process " + std::to_string(pid) + ": " + std::string(task.view()) +
             ": " + describe(listed.error()));
      }
      continue;
    }
    if (member.tids.size() > bounds.threads) {
      deny("cannot inspect process " + std::to_string(pid) + ": more than " +
           std::to_string(bounds.threads) + " threads");
      continue;
    }
    auto enqueue = [&](std::string_view word) {
      // Once the queue holds bounds.processes + 1 entries, reading stops; that entry alone is
      // enough to trip truncation. Words that are not whole numbers are skipped.
      if (queue.size() > bounds.processes) return false;
      pid_t child = 0;
      auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), child);
      if (err == std::errc() && end == word.data() + word.size()) queue.push_back(child);
      return true;
    };
    member.lines.reserve(member.tids.size());
    for (pid_t tid : member.tids) {
      ProcPath thread = base.with("/task/", tid);
      // Each thread's system call line is read before its children file, in the order of `tids`,
      // so `lines` lines up with `tids`.
      member.lines.push_back(read_task_line(files, thread));
      ProcPath path = thread.with("/children");
      auto done = files.pieces_kept(path, true, enqueue);
      int failure = done ? 0 : done.error();
      if (failure != 0 && !gone(failure)) {
        deny("cannot list the children of " + member.stat.comm + " (" + std::to_string(pid) +
             "): " + std::string(path.view()) + ": " + describe(failure));
      }
    }
    // A process is kept even when some of its threads' children could not be listed.
    tree.processes.push_back(std::move(member));
  }
  return tree;
}

}  // namespace quillo::agent::probe
