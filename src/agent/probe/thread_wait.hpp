#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/agent/probe/bounds.hpp"
#include "src/agent/probe/proc_files.hpp"
#include "src/agent/probe/proc_stat.hpp"
#include "src/agent/probe/syscall_tables.hpp"

namespace quillo::agent::probe {

// Why a process or thread cannot be inspected: a denial of /proc, a 32-bit
// process, a wait beyond the bounds.
struct Denied {
  std::string why;
};

// A line of /proc/PID/task/TID/syscall: "running", "-1 SP PC" (blocked, but
// not in a system call), or "NR A1 .. A6 SP PC".
struct SyscallLine {
  enum class Kind { kRunning, kOutside, kInCall };
  Kind kind = Kind::kRunning;
  long nr = -1;
  std::array<std::uint64_t, 6> args{};
  // The stack lies below 4 GiB: a 32-bit process, whose call numbers are
  // another table's.
  bool compat = false;
};
// Nothing for a line that is none of those.
std::optional<SyscallLine> parse_syscall_line(std::string_view line);

// A thread's system call line as the walk of the tree read it (before the
// thread's children: see KeptFiles).
struct TaskLine {
  int error = 0;                    // the read's errno; 0 when it was read
  std::optional<SyscallLine> line;  // nothing for a line that is not one
  std::string text;                 // the text of a line that is not one
};
TaskLine read_task_line(const ProcFiles& files, const ProcPath& task);

// What one thread does.
struct ThreadSeen {
  // Its state letter (R, S, D, T, t ...); '?' for a thread blocked in a call
  // that is no input wait, whose state is read only where the answer needs
  // it (it was not running when its line was read: the kernel writes
  // "running" for a thread that is).
  char state = '?';
  std::string call;   // the system call it is blocked in; empty when running
  bool waiting = false;  // it waits for input from the terminal
  // The wait's timeout in ms, as asked for; none: without one (or unread).
  std::optional<long long> timeout_ms;
  long nr = -1;       // the system call's number
  // What else it waits for input from: masters of pseudo-terminals, and pipes
  // and sockets (descriptor, link).
  std::vector<int> masters;
  std::vector<std::pair<int, std::string>> feeds;
};

// One process of a foreground group, as one probe sees it: its threads and
// descriptors. `stat` (the process's, read during this probe) stands for its
// main thread's state. Descriptors and memory are looked up through the
// thread at hand: a main thread that has ended shows neither.
class ProcessView {
 public:
  ProcessView(const ProcFiles& files, pid_t pid, std::string_view terminal, const ProcStat& stat,
              std::span<const Syscall> table, const Bounds& bounds)
      : files_(files),
        pid_(pid),
        terminal_(terminal),
        stat_(stat),
        table_(table),
        bounds_(bounds),
        base_(ProcPath("/proc/").add(pid)) {}

  pid_t pid() const noexcept { return pid_; }
  const std::string& comm() const noexcept { return stat_.comm; }
  ProcPath task(pid_t tid) const { return base_.with("/task/", tid); }

  // What thread `tid`, whose system call line the walk read, does; nothing
  // if it is gone (or has ended).
  std::expected<std::optional<ThreadSeen>, Denied> thread(pid_t tid, const TaskLine& read) const;
  // The state letter of thread `tid`; nothing if it is gone.
  std::expected<std::optional<char>, Denied> state_of(pid_t tid) const;
  // N of the `/dev/pts/N` whose master descriptor `fd` is.
  std::expected<std::optional<int>, Denied> tty_index(int fd) const;
  // Whether thread `tid` is still asleep in system call `nr`.
  bool parked(pid_t tid, long nr) const;

 private:
  using Fds = std::vector<int>;
  // Links already read during this thread's look (descriptor, target).
  using Links = std::vector<std::pair<int, std::string>>;
  std::expected<std::optional<std::string_view>, Denied> link(const ProcPath& task, int fd,
                                                               std::span<char> into) const;
  // The timeout a wait was asked for, in ms (none: none, or unreadable):
  // `value` is a millisecond count (poll, epoll_wait, epoll_pwait) or the
  // address of a timespec (ppoll, pselect6, epoll_pwait2) or timeval (select).
  std::optional<long long> wait_timeout(pid_t tid, const ProcPath& task, std::string_view call,
                                        std::uint64_t value) const;
  std::expected<std::size_t, Denied> memory(pid_t tid, const ProcPath& task,
                                            std::uint64_t address, std::span<char> into) const;
  std::expected<void, Denied> polled(pid_t tid, const ProcPath& task, std::uint64_t array,
                                     std::uint64_t count, Fds& fds) const;
  std::expected<void, Denied> selected(pid_t tid, const ProcPath& task, std::uint64_t nfds,
                                       std::uint64_t readfds, Fds& fds) const;
  std::expected<void, Denied> epolled(const ProcPath& task, int epfd, std::size_t depth,
                                      std::size_t& read, Fds& fds, Links& known) const;
  bool is_epoll(const ProcPath& task, int fd, Links& known) const;
  std::expected<void, Denied> classify(const ProcPath& task, const Fds& fds, const Links& known,
                                       ThreadSeen& thread) const;
  Denied denied(const ProcPath& path, int code) const;
  Denied beyond_bound() const;

  const ProcFiles& files_;
  pid_t pid_;
  std::string_view terminal_;
  const ProcStat& stat_;
  std::span<const Syscall> table_;
  const Bounds& bounds_;
  ProcPath base_;  // /proc/PID
};

// A description of errno `code` for a reason ("Permission denied").
std::string describe(int code);

}  // namespace quillo::agent::probe
