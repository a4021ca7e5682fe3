/*
 * Works out what each thread of one process is blocked on. read_task_line reads a thread's system
 * call line while the tree is walked; ProcessView::thread later parses that saved line, names the
 * call and, for an input wait, gathers the descriptors waited on. Poll arrays, select sets and
 * timeouts come from the thread's memory, and epoll interest lists come from fdinfo, possibly
 * nested. classify then sorts those descriptors by their /proc links into terminal waits, masters
 * and feeds.
 */
#include "src/agent/probe/thread_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "pty/errno.hpp"

namespace quillo::agent::probe {
namespace {

// A poll entry counts as an input wait when it asks for any of these events; an entry watching
// only for output is left out.
constexpr short kPollInAny = POLLIN | POLLPRI | POLLRDNORM;
constexpr std::uint32_t kEpollInAny = EPOLLIN | EPOLLPRI | EPOLLRDNORM;
// A link to /dev/tty names the controlling terminal, so it counts the same as the session's
// terminal path.
constexpr std::string_view kTty = "/dev/tty";
// The two paths a pseudo-terminal master is opened through; a descriptor linking to one goes into
// `masters` rather than setting `waiting`.
constexpr std::string_view kMasters[] = {"/dev/ptmx", "/dev/pts/ptmx"};
constexpr std::string_view kEventPoll = "anon_inode:[eventpoll]";

std::size_t words_of(std::string_view text, std::string_view* words, std::size_t most) {
  return split_words(text, std::span(words, most));
}

template <class Int>
bool number(std::string_view word, Int& out, int base = 10) {
  // System call lines print arguments in hex as "0x...". "0x1f" gives 31, while a bare "0x" is
  // rejected as empty.
  if (base == 16 && word.starts_with("0x")) word.remove_prefix(2);
  auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), out, base);
  return !word.empty() && err == std::errc() && end == word.data() + word.size();
}

// A descriptor number read from a system call's argument; nothing for a
// value no descriptor has.
std::optional<int> descriptor(std::uint64_t value) {
  // Arguments arrive as 64 bits. -1, read as 0xffffffffffffffff, names no descriptor.
  if (value > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::string describe(int code) { return std::string(pty::Errno::from_raw(code).description()); }

std::optional<SyscallLine> parse_syscall_line(std::string_view text) {
  std::string_view words[9];
  std::size_t count = words_of(text, words, 9);
  SyscallLine line;
  // An empty line or "running" gives a default-constructed line.
  if (count == 0 || words[0] == "running") return line;
  if (!number(words[0], line.nr)) return std::nullopt;
  // A negative number means the thread is blocked outside any call; the kernel then writes only
  // the two pointers, so there are no arguments to read.
  if (line.nr < 0) {
    line.kind = SyscallLine::Kind::kOutside;
    return line;
  }
  if (count < 7) return std::nullopt;
  line.kind = SyscallLine::Kind::kInCall;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!number(words[i + 1], line.args[i], 16)) return std::nullopt;
  }
  if (count >= 8) {
    std::uint64_t sp = 0;
    if (!number(words[7], sp, 16)) return std::nullopt;
    // The eighth word is the stack pointer. One below 4 GiB, say 0xffd0a000, marks the line as
    // compat, and thread() refuses to read such a process's arguments.
    line.compat = sp < (std::uint64_t{1} << 32);
  }
  return line;
}

Denied ProcessView::denied(const ProcPath& path, int code) const {
  return Denied{std::string(path.view()) + ": " + describe(code)};
}

Denied ProcessView::beyond_bound() const {
  return Denied{"it waits on more than " + std::to_string(bounds_.polled_fds) + " descriptors"};
}

// Runs once per thread during the walk. A read failure is kept as its errno and an unparsable line
// as its text, so thread() can report either one later.
TaskLine read_task_line(const ProcFiles& files, const ProcPath& task) {
  char buffer[kSmallFileBytes];
  TaskLine read;
  auto text = files.read_kept(task.with("/syscall"), buffer);
  if (!text) {
    read.error = text.error();
    return read;
  }
  read.line = parse_syscall_line(*text);
  if (!read.line) read.text.assign(*text);
  return read;
}

std::expected<std::optional<char>, Denied> ProcessView::state_of(pid_t tid) const {
  // The main thread's state is the stat line already held, so only other threads cost a read.
  if (tid == pid_) return stat_.state;
  char buffer[kSmallFileBytes];
  ProcPath path = task(tid).add("/stat");
  auto text = files_.read_kept(path, buffer);
  if (!text) {
    if (gone(text.error())) return std::nullopt;
    return std::unexpected(denied(path, text.error()));
  }
  auto stat = parse_stat(*text);
  if (!stat) return std::nullopt;  // not a thread's line: gone and its number reused
  return stat->state;
}

// Gives nothing for a thread that has ended or gone, a Denied reason when a needed file or memory
// may not be read, and otherwise its state, its call and what it waits on.
std::expected<std::optional<ThreadSeen>, Denied> ProcessView::thread(pid_t tid,
                                                                     const TaskLine& read) const {
  ProcPath task = this->task(tid);
  const bool main = tid == pid_;
  if (main && (stat_.state == 'Z' || stat_.state == 'X')) {
    return std::nullopt;  // ended (pthread_exit in main, say)
  }
  // A thread that was gone when its line was read is simply left out.
  if (read.error != 0) {
    if (gone(read.error)) return std::nullopt;
    return std::unexpected(denied(task.with("/syscall"), read.error));
  }
  if (!read.line) return std::unexpected(Denied{"its system call line is not one: " + read.text});
  const SyscallLine& line = *read.line;
  ThreadSeen seen;
  if (line.kind == SyscallLine::Kind::kRunning) {
    // The kernel writes "running" for a thread that is.
    seen.state = main ? stat_.state : 'R';
    return seen;
  }
  std::string_view name;
  WaitKind kind = WaitKind::kOther;
  if (line.kind == SyscallLine::Kind::kInCall) {
    name = syscall_name(table_, line.nr);
    kind = wait_kind(name);
  }
  // Whether it is stopped matters for an input wait, and for a thread
  // blocked outside any system call (stopped, say, while it computed).
  if (main || kind != WaitKind::kOther || line.kind == SyscallLine::Kind::kOutside) {
    auto state = state_of(tid);
    if (!state) return std::unexpected(state.error());
    // A thread that is gone, or already a zombie, by the time its stat is read is left out like an
    // ended one.
    if (!*state || **state == 'Z' || **state == 'X') return std::nullopt;
    seen.state = **state;
  }
  // A thread seen in state R has run on since its saved line was read, so it has no wait to
  // report.
  if (line.kind != SyscallLine::Kind::kInCall || seen.state == 'R') return seen;
  if (line.compat) return std::unexpected(Denied{"a 32-bit process"});
  seen.nr = line.nr;
  seen.call = name.empty() ? "syscall " + std::to_string(line.nr) : std::string(name);
  // A stopped thread, or a call that is no input wait, is reported by name and state only; no
  // descriptors are gathered.
  if (seen.state == 'T' || seen.state == 't' || kind == WaitKind::kOther) return seen;
  const auto& args = line.args;
  Fds fds;
  Links known;
  switch (kind) {
    case WaitKind::kOther:
      return seen;
    case WaitKind::kRead:
    case WaitKind::kReceive:
      if (auto fd = descriptor(args[0])) fds.push_back(*fd);
      break;
    case WaitKind::kPoll:
      // poll and ppoll take the pollfd array first and its length second; select and pselect6 take
      // nfds first and the read set's address second.
      if (auto done = polled(tid, task, args[0], args[1], fds); !done) {
        return std::unexpected(done.error());
      }
      break;
    case WaitKind::kSelect:
      if (auto done = selected(tid, task, args[0], args[1], fds); !done) {
        return std::unexpected(done.error());
      }
      break;
    case WaitKind::kEpoll:
      if (auto epfd = descriptor(args[0])) {
        // `read` counts interest-list entries across every nested epoll, so the polled_fds bound
        // covers all of them together.
        std::size_t read = 0;
        if (auto done = epolled(task, *epfd, 0, read, fds, known); !done) {
          return std::unexpected(done.error());
        }
      }
      break;
  }
  if (auto done = classify(task, fds, known, seen); !done) return std::unexpected(done.error());
  if (kind == WaitKind::kReceive) seen.waiting = false;  // a terminal is read, not received from
  if (seen.waiting) {
    // The argument that holds the timeout: poll's and ppoll's third,
    // epoll's fourth, select's and pselect6's fifth.
    std::size_t at = kind == WaitKind::kPoll ? 2 : kind == WaitKind::kEpoll ? 3 : 4;
    // read and readv carry no timeout; the other calls take it from the argument chosen above.
    if (kind != WaitKind::kRead) seen.timeout_ms = wait_timeout(tid, task, name, args[at]);
  }
  return seen;
}

std::optional<long long> ProcessView::wait_timeout(pid_t tid, const ProcPath& task,
                                                   std::string_view call,
                                                   std::uint64_t value) const {
  if (call == "poll" || call == "epoll_wait" || call == "epoll_pwait") {
    // These three calls pass milliseconds in an int. The low 32 bits are read as signed, so 500
    // gives 500, and 0xffffffff gives -1, which means no timeout.
    auto ms = static_cast<long long>(static_cast<std::int32_t>(value));
    if (ms < 0) return std::nullopt;
    return ms;
  }
  // ppoll, pselect6, select and epoll_pwait2 pass a pointer instead.
  if (value == 0) return std::nullopt;  // a null pointer: no timeout
  // A timespec or a timeval: two 64-bit words, seconds and the fraction.
  std::int64_t words[2] = {0, 0};
  auto got = memory(tid, task, value, std::span(reinterpret_cast<char*>(words), sizeof words));
  // A refused, unmapped or short read gives no timeout rather than a reason.
  if (!got || *got != sizeof words) return std::nullopt;
  // select's timeval holds microseconds and the others' timespec nanoseconds: ppoll's {2,
  // 500000000} and select's {2, 500000} both give 2500 ms.
  long long fraction_per_ms = call == "select" ? 1'000 : 1'000'000;
  return words[0] * 1000 + words[1] / fraction_per_ms;
}

std::expected<void, Denied> ProcessView::classify(const ProcPath& task, const Fds& fds,
                                                  const Links& known, ThreadSeen& thread) const {
  // Each view taken from `buffer` is compared, and copied into `feeds`, before the next link
  // overwrites it. A descriptor closed meanwhile is skipped; anything that is not a terminal,
  // master, pipe or socket is dropped.
  char buffer[kSmallFileBytes];
  for (int fd : fds) {
    std::string_view target;
    auto seen = std::find_if(known.begin(), known.end(),
                             [fd](const auto& entry) { return entry.first == fd; });
    if (seen != known.end()) {
      target = seen->second;
    } else {
      auto link = this->link(task, fd, buffer);
      if (!link) return std::unexpected(link.error());
      if (!*link) continue;
      target = **link;
    }
    if (target == terminal_ || target == kTty) {
      thread.waiting = true;
    } else if (target == kMasters[0] || target == kMasters[1]) {
      thread.masters.push_back(fd);
    } else if (target.starts_with("pipe:") || target.starts_with("socket:")) {
      thread.feeds.emplace_back(fd, std::string(target));
    }
  }
  return {};
}

std::expected<std::optional<std::string_view>, Denied> ProcessView::link(
    const ProcPath& task, int fd, std::span<char> into) const {
  ProcPath fds = task.with("/fd");
  auto target = files_.link_in(fds, fd, into);
  if (target) return *target;
  // Only EACCES or EPERM become a reason, naming the descriptor's own path; any other failure
  // counts as a closed descriptor.
  if (forbidden(target.error())) return std::unexpected(denied(fds.with("/", fd), target.error()));
  return std::nullopt;  // closed, or the thread gone
}

std::expected<std::size_t, Denied> ProcessView::memory(pid_t tid, const ProcPath& task,
                                                       std::uint64_t address,
                                                       std::span<char> into) const {
  // One system call, with the same right to trace the thread that
  // /proc/PID/mem needs, checked at each read.
  if (files_.refused_path(task.with("/mem"))) {
    return std::unexpected(Denied{"its memory: " + describe(EACCES)});
  }
  if (into.empty()) return 0;
  iovec local{into.data(), into.size()};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), into.size()};
  // The read may stop early at an unmapped page, so callers decode only the count that arrived.
  ssize_t n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (forbidden(errno)) return std::unexpected(Denied{"its memory: " + describe(errno)});
  return 0;  // gone, or an address not mapped (any more)
}

std::expected<void, Denied> ProcessView::polled(pid_t tid, const ProcPath& task,
                                                std::uint64_t array, std::uint64_t count,
                                                Fds& fds) const {
  // The bound is checked before allocating, so a huge count taken from the thread's arguments
  // allocates nothing.
  if (count > bounds_.polled_fds) return std::unexpected(beyond_bound());
  std::vector<char> raw(static_cast<std::size_t>(count) * sizeof(pollfd));
  auto got = memory(tid, task, array, raw);
  if (!got) return std::unexpected(got.error());
  // Only whole pollfd entries of what was read are decoded; negative descriptors, which poll
  // itself ignores, are skipped.
  for (std::size_t at = 0; at + sizeof(pollfd) <= *got; at += sizeof(pollfd)) {
    pollfd entry;
    std::memcpy(&entry, raw.data() + at, sizeof entry);
    if (entry.fd >= 0 && (entry.events & kPollInAny) != 0) fds.push_back(entry.fd);
  }
  return {};
}

std::expected<void, Denied> ProcessView::selected(pid_t tid, const ProcPath& task,
                                                  std::uint64_t nfds, std::uint64_t readfds,
                                                  Fds& fds) const {
  if (readfds == 0 || nfds == 0) return {};
  if (nfds > bounds_.polled_fds) return std::unexpected(beyond_bound());
  // The set is read in whole 64-bit words: nfds 70 reads two words, 16 bytes.
  std::vector<unsigned char> raw(static_cast<std::size_t>((nfds + 63) / 64 * 8));
  auto got =
      memory(tid, task, readfds, std::span(reinterpret_cast<char*>(raw.data()), raw.size()));
  if (!got) return std::unexpected(got.error());
  for (std::size_t byte = 0; byte < *got; ++byte) {
    for (unsigned bit = 0; bit < 8 && raw[byte] != 0; ++bit) {
      // Bit `bit` of byte `byte` is descriptor byte * 8 + bit, so byte 1 bit 2 is descriptor 10.
      // Set bits at or past nfds in the last word are ignored.
      std::uint64_t fd = byte * 8 + bit;
      if ((raw[byte] >> bit & 1) != 0 && fd < nfds) fds.push_back(static_cast<int>(fd));
    }
  }
  return {};
}

std::expected<void, Denied> ProcessView::epolled(const ProcPath& task, int epfd,
                                                 std::size_t depth, std::size_t& read, Fds& fds,
                                                 Links& known) const {
  // An epoll's fdinfo has one "tfd: N events: HEX ..." line per registered descriptor, alongside
  // lines of other kinds.
  ProcPath path = task.with("/fdinfo/", epfd);
  auto fd = files_.open(path, O_RDONLY);
  if (!fd) {
    if (gone(fd.error())) return {};
    return std::unexpected(denied(path, fd.error()));
  }
  std::optional<Denied> failed;
  auto each = [&](std::string_view line) {
    if (!line.starts_with("tfd:")) return true;
    std::string_view words[4];
    int target = -1;
    std::uint32_t events = 0;
    if (words_of(line, words, 4) < 4 || !number(words[1], target) ||
        !number(words[3], events, 16)) {
      failed = Denied{"the interest list of its epoll " + std::to_string(epfd) +
                      " is not one: " + std::string(line)};
      return false;
    }
    // Counted before the event test, so entries watching only for output also spend the bound.
    if (++read > bounds_.polled_fds) {
      failed = beyond_bound();
      return false;
    }
    if ((events & kEpollInAny) == 0) return true;
    // Past epoll_depth, an epoll descriptor is added as a plain one; classify then finds that its
    // link matches nothing and drops it.
    if (depth < bounds_.epoll_depth && is_epoll(task, target, known)) {
      if (auto done = epolled(task, target, depth + 1, read, fds, known); !done) {
        failed = done.error();
        return false;
      }
    } else {
      fds.push_back(target);
    }
    return true;
  };
  auto done = for_each_piece(fd->get(), false, each);
  // The lambda stops the read by returning false, which for_each_piece reports as success, so
  // `failed` must be checked first.
  if (failed) return std::unexpected(*failed);
  if (!done && !gone(done.error())) return std::unexpected(denied(path, done.error()));
  return {};
}

// The link is recorded in `known` whether or not it is an epoll, so classify judges it by this
// same reading. A link that cannot be read records nothing and counts as no epoll.
bool ProcessView::is_epoll(const ProcPath& task, int fd, Links& known) const {
  char buffer[kSmallFileBytes];
  auto target = files_.link_in(task.with("/fd"), fd, buffer);
  if (!target) return false;
  // Read once: what it links to is what the wait is classified by.
  known.emplace_back(fd, std::string(*target));
  return *target == kEventPoll;
}

// Reads the fdinfo of `fd` in the process's own descriptor table. A pseudo-terminal master's
// fdinfo carries a "tty-index:" line with its /dev/pts number; the first well-formed one counts,
// and none gives nothing.
std::expected<std::optional<int>, Denied> ProcessView::tty_index(int fd) const {
  ProcPath path = base_.with("/fdinfo/", fd);
  char buffer[kSmallFileBytes];
  auto text = files_.read(path, buffer);
  if (!text) {
    if (gone(text.error())) return std::nullopt;
    return std::unexpected(denied(path, text.error()));
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.starts_with("tty-index:")) continue;
    std::string_view words[2];
    int index = 0;
    if (words_of(line, words, 2) == 2 && number(words[1], index)) return index;
  }
  return std::nullopt;
}

// Re-reads the thread's stat and system call lines now and is true only if the thread is not
// running and is still inside call `nr`. Any failed read or unparsable line gives false.
bool ProcessView::parked(pid_t tid, long nr) const {
  ProcPath task = this->task(tid);
  char buffer[kSmallFileBytes];
  auto stat_text = files_.read_kept(task.with("/stat"), buffer);
  if (!stat_text) return false;
  auto stat = parse_stat(*stat_text);
  if (!stat || stat->state == 'R') return false;
  // `buffer` can be reused here because parse_stat has already copied the name and state out of
  // the stat text.
  auto line_text = files_.read_kept(task.with("/syscall"), buffer);
  if (!line_text) return false;
  auto line = parse_syscall_line(*line_text);
  return line && line->kind == SyscallLine::Kind::kInCall && line->nr == nr;
}

}  // namespace quillo::agent::probe
