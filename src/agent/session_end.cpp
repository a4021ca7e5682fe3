#include "src/agent/session_end.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "pty/owned_fd.hpp"

namespace quillo::agent {
namespace {

using Clock = std::chrono::steady_clock;

// The session id and state of /proc/PID/stat, or false when it is gone.
bool read_stat(pid_t pid, pid_t& session, char& state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  pty::OwnedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[512];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  // The command name may hold anything, ")" too: the fields follow the last ")".
  auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  text.remove_prefix(close + 2);
  // state ppid pgrp session ...
  state = text[0];
  for (int field = 0; field < 3; ++field) {
    auto space = text.find(' ');
    if (space == std::string_view::npos) return false;
    text.remove_prefix(space + 1);
  }
  int value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc()) return false;
  session = value;
  return true;
}

struct Member {
  pid_t pid;
  pty::OwnedFd pidfd;  // invalid where the kernel has no pidfd_open
};

pty::OwnedFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return pty::OwnedFd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return pty::OwnedFd();
}

bool gone(const Member& m) {
  if (m.pidfd) {
    pollfd pfd{m.pidfd.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
  }
  pid_t session;
  char state;
  return !read_stat(m.pid, session, state) || state == 'Z' || state == 'X';
}

void send(const Member& m, int sig) {
#ifdef SYS_pidfd_send_signal
  if (m.pidfd) {
    (void)::syscall(SYS_pidfd_send_signal, m.pidfd.get(), sig, nullptr, 0);
    return;
  }
#endif
  (void)::kill(m.pid, sig);
}

// Adds the session's members not yet in `members`.
void look_again(pid_t sid, std::vector<Member>& members) {
  for (pid_t pid : session_members(sid)) {
    if (members.size() >= kEndMaxProcesses) return;
    bool known = std::any_of(members.begin(), members.end(),
                             [pid](const Member& m) { return m.pid == pid; });
    if (known) continue;
    auto pidfd = open_pidfd(pid);
    // Opened after the scan: make sure it is still a member, not a new process.
    pid_t session;
    char state;
    if (!read_stat(pid, session, state) || session != sid) continue;
    members.push_back(Member{pid, std::move(pidfd)});
  }
}

// Drops the members that are gone; waits up to `delay` for the rest to go.
void wait_gone(std::vector<Member>& members, Clock::duration delay) {
  auto deadline = Clock::now() + delay;
  for (;;) {
    std::erase_if(members, gone);
    if (members.empty()) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    // One pidfd is enough to sleep on; the rest are looked at on waking, and
    // at least every 10 ms.
    if (members.front().pidfd) {
      pollfd pfd{members.front().pidfd.get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 10)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 10)) * 1000);
    }
  }
}

}  // namespace

std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    int pid = 0;
    const char* name = entry->d_name;
    auto [end, err] = std::from_chars(name, name + std::strlen(name), pid);
    if (err != std::errc() || *end != '\0' || pid == sid) continue;
    pid_t session;
    char state;
    if (read_stat(pid, session, state) && session == sid && state != 'Z' && state != 'X') {
      found.push_back(pid);
    }
  }
  ::closedir(dir);
  return found;
}

std::size_t end_session(pid_t sid) {
  std::vector<Member> members;
  look_again(sid, members);
  if (members.empty()) return 0;
  for (int sig : std::array{SIGHUP, SIGCONT, SIGINT, SIGTERM}) {
    look_again(sid, members);
    if (members.empty()) return 0;
    for (const auto& m : members) send(m, sig);
    wait_gone(members, kEndStepDelay);
  }
  look_again(sid, members);
  for (const auto& m : members) send(m, SIGKILL);
  wait_gone(members, kEndKilledBound);
  return members.size();
}

}  // namespace quillo::agent
