#include "src/agent/probe/relayed_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "pty/owned_fd.hpp"

namespace quillo::agent::probe {
namespace {

// The same numbers on every architecture.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

// Polls `fd` for input without waiting: the number of descriptors with
// events (a hang-up counts), or an errno.
std::expected<int, int> poll_now(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(errno);
  return ready;
}

std::expected<bool, int> input_waits(const ProcFiles& files, const ProcPath& inner) {
  auto fd = files.open(inner, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  // The poll runs the terminal's pending buffer work.
  if (auto polled = poll_now(fd->get()); !polled) return std::unexpected(polled.error());
  int count = 0;
  if (::ioctl(fd->get(), FIONREAD, &count) != 0) return std::unexpected(errno);
  return count > 0;
}

// A descriptor of this process for process `pid`'s descriptor `fd`; both the
// pidfd and the borrowed descriptor are close-on-exec.
std::expected<pty::OwnedFd, int> borrow(pid_t pid, int fd) {
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) return std::unexpected(errno);
  pty::OwnedFd process(static_cast<int>(pidfd));
  long got = ::syscall(SYS_pidfd_getfd, process.get(), fd, 0);
  if (got < 0) return std::unexpected(errno);
  return pty::OwnedFd(static_cast<int>(got));
}

std::expected<bool, int> output_waits(pid_t relay, int master) {
  auto fd = borrow(relay, master);
  if (!fd) return std::unexpected(fd.error());
  // Unread output, or a hang-up the relay has yet to see.
  auto polled = poll_now(fd->get());
  if (!polled) return std::unexpected(polled.error());
  return *polled > 0;
}

}  // namespace

std::expected<InFlight, int> in_flight(const ProcFiles& files, pid_t relay, int master,
                                       const ProcPath& inner) {
  auto input = input_waits(files, inner);
  if (!input) return std::unexpected(input.error());
  if (*input) return InFlight::kInput;
  auto output = output_waits(relay, master);
  if (!output) return std::unexpected(output.error());
  return *output ? InFlight::kOutput : InFlight::kNone;
}

}  // namespace quillo::agent::probe
