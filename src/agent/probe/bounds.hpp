#pragma once

#include <cstddef>

namespace quillo::agent::probe {

// The most processes one probe looks at (the leader's tree is walked breadth
// first); a bigger tree makes the answer UNKNOWN unless a waiter was found.
inline constexpr std::size_t kMaxProcesses = 256;
// The most threads of one process the walk lists; a process with more is one
// the probe cannot inspect.
inline constexpr std::size_t kMaxThreads = 4096;
// The most descriptors one wait is read for: the entries of a poll array, the
// bits of a select set, the entries of an epoll's interest list together with
// those of the epolls in it. A wait on more cannot be judged.
inline constexpr std::size_t kMaxPolledFds = 4096;
// How deep nested epolls are followed.
inline constexpr std::size_t kMaxEpollDepth = 3;
// How many pseudo-terminal relays inside one another are followed (sudo run
// inside `script` is two); a deeper one makes the answer UNKNOWN.
inline constexpr std::size_t kMaxRelayDepth = 4;
// The most descriptors of one process looked through for the other end of a
// pipe or socket; a bigger table counts as leading elsewhere.
inline constexpr std::size_t kMaxScannedFds = 4096;

// The bounds of one probe: the constants above, unless a test sets smaller
// ones to reach their edges with small programs.
struct Bounds {
  std::size_t processes = kMaxProcesses;
  std::size_t threads = kMaxThreads;
  std::size_t polled_fds = kMaxPolledFds;
  std::size_t epoll_depth = kMaxEpollDepth;
  std::size_t relay_depth = kMaxRelayDepth;
  std::size_t scanned_fds = kMaxScannedFds;
};

}  // namespace quillo::agent::probe
