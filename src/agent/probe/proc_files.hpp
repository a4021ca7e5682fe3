#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "pty/owned_fd.hpp"
#include "src/agent/probe/kept_files.hpp"

namespace quillo::agent::probe {

// The most bytes of one small file read whole (a stat line, a system call
// line, a descriptor's fdinfo) and of one piece of a file read in pieces (a
// line, a word); a longer one is an error (EFBIG), never cut.
inline constexpr std::size_t kSmallFileBytes = 4096;

// The longest path the probe builds, its terminating NUL included. The
// paths of /proc it makes are under 64 bytes; only a terminal's path given
// from outside could be longer, and is refused (ENAMETOOLONG), never cut.
inline constexpr std::size_t kMaxPathBytes = 128;

// A path of /proc (or /dev) built without allocating. A path that would not
// fit is kept as "too long", which opening reports as ENAMETOOLONG.
class ProcPath {
 public:
  ProcPath() = default;
  explicit ProcPath(std::string_view text) { add(text); }
  ProcPath& add(std::string_view text);
  ProcPath& add(long long number);
  // A copy with `text` and then `number` (if any) appended.
  ProcPath with(std::string_view text) const { return ProcPath(*this).add(text); }
  ProcPath with(std::string_view text, long long number) const {
    return ProcPath(*this).add(text).add(number);
  }
  const char* c_str() const noexcept { return text_; }
  std::string_view view() const noexcept { return {text_, size_}; }
  bool too_long() const noexcept { return too_long_; }

 private:
  char text_[kMaxPathBytes] = {};
  std::size_t size_ = 0;
  bool too_long_ = false;
};

// Whether a path may not be read: tests refuse paths the way hidepid, a
// stricter ptrace policy or a set-user-ID program would. Empty: every path
// may be read.
using Refusal = std::function<bool(std::string_view path)>;

// Every access of the probe to /proc (and to the terminals it checks) goes
// through here, so that a test can refuse any of them. Errors are errno values.
class ProcFiles {
 public:
  // `kept`: the session's descriptors kept between probes; null for none.
  explicit ProcFiles(const Refusal* refusal, KeptFiles* kept = nullptr) noexcept
      : refusal_(refusal), kept_(kept) {}

  std::expected<pty::OwnedFd, int> open(const ProcPath& path, int flags) const;
  // A small file whole (see kSmallFileBytes), into `into`.
  std::expected<std::string_view, int> read(const ProcPath& path, std::span<char> into) const;
  // What a symbolic link (a descriptor of /proc/PID/fd) points to, into `into`.
  std::expected<std::string_view, int> link(const ProcPath& path, std::span<char> into) const;
  // The mode of the link itself: /proc shows a descriptor's open mode as its
  // link's permissions.
  std::expected<mode_t, int> link_mode(const ProcPath& path) const;
  // The numbered entries of a directory (/proc/PID/task, /proc/PID/fd), in
  // the directory's order: at most `most` + 1 of them, so that a caller tells
  // a directory beyond its bound by the count.
  std::expected<void, int> numbers(const ProcPath& path, std::size_t most,
                                   std::vector<pid_t>& out) const;

  // What descriptor `fd` of the /proc/PID/task/TID/fd directory `dir` links
  // to, and its link's mode, looked up from a kept descriptor of `dir`.
  std::expected<std::string_view, int> link_in(const ProcPath& dir, int fd,
                                               std::span<char> into) const;
  std::expected<mode_t, int> link_mode_in(const ProcPath& dir, int fd) const;

  // Whether a test refuses `path` (for what is read without opening it).
  bool refused_path(const ProcPath& path) const { return refused(path); }

  // The same through a kept descriptor (KeptFiles says which files may be
  // kept, and in which order a thread's files must be read).
  template <class Each>
  std::expected<void, int> pieces_kept(const ProcPath& path, bool words, Each&& each) const;
  std::expected<std::string_view, int> read_kept(const ProcPath& path, std::span<char> into) const;
  std::expected<void, int> numbers_kept(const ProcPath& path, std::size_t most,
                                        std::vector<pid_t>& out) const;

 private:
  bool refused(const ProcPath& path) const;
  // A kept descriptor failed: the process or thread it belongs to is gone,
  // or its number was reused. Its kept files go, and the path is opened anew.
  void forget_owner(const ProcPath& path) const;
  // A kept descriptor of directory `dir` to look names up from; -1 for none.
  int kept_dir(const ProcPath& dir) const;
  const Refusal* refusal_;
  KeptFiles* kept_;
};

// Whether an error means the process or thread has gone meanwhile.
inline bool gone(int code) noexcept { return code == ENOENT || code == ESRCH; }
// Whether an error means the probe may not look.
inline bool forbidden(int code) noexcept { return code == EACCES || code == EPERM; }

// Reads `fd` from its start to its end (a read that returns nothing: a file
// of many records, such as a thread's children, may hand them over a part at
// a time) in pieces of at most kSmallFileBytes, and calls `each(piece)` for
// every line (or, with `words`, every word separated by blanks or line ends)
// until it returns false. EFBIG for a piece that does not fit.
template <class Each>
std::expected<void, int> for_each_piece(int fd, bool words, Each&& each) {
  char buffer[kSmallFileBytes];
  std::size_t kept = 0;  // the start of a piece the last read cut
  off_t offset = 0;
  auto separator = [words](char c) { return c == '\n' || (words && (c == ' ' || c == '\t')); };
  for (;;) {
    ssize_t n = ::pread(fd, buffer + kept, sizeof buffer - kept, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    offset += n;
    std::size_t end = kept + static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (std::size_t i = kept; i < end; ++i) {
      if (!separator(buffer[i])) continue;
      if (i > start && !each(std::string_view(buffer + start, i - start))) return {};
      start = i + 1;
    }
    if (n == 0) {
      if (end > start) each(std::string_view(buffer + start, end - start));
      return {};
    }
    kept = end - start;
    if (kept == sizeof buffer) return std::unexpected(EFBIG);
    std::memmove(buffer, buffer + start, kept);
  }
}

template <class Each>
std::expected<void, int> ProcFiles::pieces_kept(const ProcPath& path, bool words,
                                                Each&& each) const {
  if (path.too_long()) return std::unexpected(ENAMETOOLONG);
  if (refused(path)) return std::unexpected(EACCES);
  if (kept_ != nullptr) {
    if (int fd = kept_->find(path.view()); fd >= 0) {
      // A kept descriptor of a gone thread fails at its first read, before
      // any piece is handed over.
      bool handed = false;
      auto counted = [&](std::string_view piece) {
        handed = true;
        return each(piece);
      };
      auto done = for_each_piece(fd, words, counted);
      if (done || handed) return done;
      forget_owner(path);
    }
  }
  auto fd = open(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto done = for_each_piece(fd->get(), words, each);
  if (done && kept_ != nullptr) kept_->keep(path.view(), *fd);
  return done;
}

}  // namespace quillo::agent::probe
