#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pty/owned_fd.hpp"

namespace quillo::agent::probe {

// The most descriptors kept open between probes, all sessions together; a
// probe that finds no room opens and closes its files as it goes.
inline constexpr std::size_t kMaxKeptFiles = 64;
// A session not probed for this long has its kept descriptors closed by the
// next probe of any session.
inline constexpr std::chrono::milliseconds kKeptIdle{1000};

// Descriptors of one session's /proc files, kept open between its probes: a
// probe then reads each again with one pread instead of open, read and close
// (the kernel writes such a file afresh at every read from its start).
//
// Only files whose read fails once their process or thread is gone are kept
// (stat, syscall, the task directory), and two that do not fail: `children`,
// which reads empty instead, and the thread's `fd` directory, whose names
// then look up nothing. The probe reads a thread's syscall line before
// either, and a kept descriptor that fails drops every kept file of its
// process or thread (`forget`), so a number reused by a new process or
// thread is opened anew. Files whose access the kernel checks only when they
// are opened (fdinfo, mem) are never kept; a name looked up in a kept
// directory is checked at each lookup.
class KeptFiles {
 public:
  KeptFiles() = default;
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;
  ~KeptFiles();

  // The kept descriptor of `path`, marked as used by this probe; -1 if none.
  int find(std::string_view path);
  // Keeps `fd` as the descriptor of `path` if there is room; else leaves it.
  void keep(std::string_view path, pty::OwnedFd& fd);
  // Closes the kept descriptors whose path starts with `prefix`.
  void forget(std::string_view prefix);

 private:
  friend class KeptFilesHold;
  friend void release_kept_files(pid_t leader);
  friend std::size_t kept_file_count(pid_t leader);
  struct Entry {
    std::string path;
    pty::OwnedFd fd;
    std::uint64_t probe;  // the last probe that used it
  };
  void close_unused();
  void close_all();

  std::vector<Entry> entries_;
  std::uint64_t probe_ = 0;
  std::mutex busy_;  // held by the probe that uses them
  std::chrono::steady_clock::time_point last_probe_{};
};

// One probe's hold on the kept files of the session led by `leader`: none
// (get() is null) while another probe of the same session holds them. When
// the hold ends, what this probe did not use is closed.
class KeptFilesHold {
 public:
  explicit KeptFilesHold(pid_t leader);
  KeptFilesHold(const KeptFilesHold&) = delete;
  KeptFilesHold& operator=(const KeptFilesHold&) = delete;
  ~KeptFilesHold();

  KeptFiles* get() const noexcept { return busy_ ? files_.get() : nullptr; }
  // Closes every kept file of the session when the hold ends (it has ended).
  void drop_all() noexcept { drop_all_ = true; }

 private:
  pid_t leader_;
  std::shared_ptr<KeptFiles> files_;
  std::unique_lock<std::mutex> busy_;  // of files_, when this probe may use them
  bool drop_all_ = false;
};

// Closes the kept descriptors of the session led by `leader`.
void release_kept_files(pid_t leader);
// How many descriptors are kept now, all sessions together or those of the
// session led by `leader`.
std::size_t kept_file_count();
std::size_t kept_file_count(pid_t leader);

}  // namespace quillo::agent::probe
