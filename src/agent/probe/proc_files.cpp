/*
 * Reads /proc files, links and directories into caller buffers, reporting failures as errno
 * values, and reuses a session's kept descriptors when a KeptFiles is attached. Each path is
 * checked for overflow and against the refusal before any system call, so a refused path fails
 * with EACCES whether or not a descriptor of it is kept. The kept variants try the kept descriptor
 * first. When that fails, they drop every kept file of its process or thread, open afresh and
 * offer the new descriptor to be kept; without room, it closes as its OwnedFd leaves scope.
 * Descriptor links are looked up relative to a kept O_PATH directory when one is available,
 * otherwise by full path.
 */
#include "src/agent/probe/proc_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quillo::agent::probe {

ProcPath& ProcPath::add(std::string_view text) {
  // The text must fit together with its terminating NUL. Once too long, the path stays too long
  // and unchanged, and every lookup of it fails with ENAMETOOLONG.
  if (too_long_ || text.size() >= sizeof text_ - size_) {
    too_long_ = true;
    return *this;
  }
  std::memcpy(text_ + size_, text.data(), text.size());
  size_ += text.size();
  text_[size_] = '\0';
  return *this;
}

ProcPath& ProcPath::add(long long number) {
  char digits[24];
  auto [end, err] = std::to_chars(digits, digits + sizeof digits, number);
  (void)err;  // 24 characters hold every long long
  return add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

bool ProcFiles::refused(const ProcPath& path) const {
  // A null refusal, or one that tests false, refuses nothing.
  return refusal_ != nullptr && *refusal_ && (*refusal_)(path.view());
}

std::expected<pty::OwnedFd, int> ProcFiles::open(const ProcPath& path, int flags) const {
  if (path.too_long()) return std::unexpected(ENAMETOOLONG);
  // A refusal is reported as EACCES, so callers treat it like the kernel's own denial.
  if (refused(path)) return std::unexpected(EACCES);
  int fd;
  // Interrupted opens are retried, and every descriptor is close-on-exec.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return pty::OwnedFd(fd);
}

namespace {

// Each small file is one record (or a few short ones), handed over by one
// read from its start; a full buffer may have cut it.
std::expected<std::string_view, int> read_whole(int fd, std::span<char> into) {
  ssize_t n;
  do {
    // Reading at offset 0 with pread lets a kept descriptor be read again without seeking, and
    // each read gets the file freshly written.
    n = ::pread(fd, into.data(), into.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno);
  // A read that fills the buffer may have cut the record, so it fails with EFBIG. With a 512-byte
  // buffer, a 512-byte read is refused and a 511-byte one is returned.
  if (static_cast<std::size_t>(n) == into.size()) return std::unexpected(EFBIG);
  return std::string_view(into.data(), static_cast<std::size_t>(n));
}

// "/proc/PID/task/TID/" of a thread's file, else "/proc/PID/".
std::string_view owner_of(std::string_view path) {
  constexpr std::string_view kProc = "/proc/";
  // "/proc/12/task/13/stat" gives "/proc/12/task/13/" and "/proc/12/stat" gives "/proc/12/". The
  // trailing slash keeps the prefix from matching "/proc/123/". A path not under /proc/ is
  // returned whole.
  if (!path.starts_with(kProc)) return path;
  std::size_t slash = path.find('/', kProc.size());
  if (slash == std::string_view::npos) return path;
  std::string_view process = path.substr(0, slash + 1);
  constexpr std::string_view kTask = "task/";
  if (path.substr(slash + 1).starts_with(kTask)) {
    std::size_t end = path.find('/', slash + 1 + kTask.size());
    // "/proc/12/task/13", with no slash after the thread number, falls back to the process's
    // prefix "/proc/12/".
    if (end != std::string_view::npos) return path.substr(0, end + 1);
  }
  return process;
}

std::expected<void, int> list_numbers(int dir, std::size_t most, std::vector<pid_t>& out) {
  out.clear();
  // The rewind matters for a kept directory descriptor, which the previous listing left at its
  // end.
  if (::lseek(dir, 0, SEEK_SET) < 0) return std::unexpected(errno);
  alignas(8) char buffer[kSmallFileBytes];
  for (;;) {
    ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Records vary in length, and d_reclen steps to the next one.
      at += entry->d_reclen;
      const char* name = entry->d_name;
      pid_t number = 0;
      auto [end, err] = std::from_chars(name, name + std::strlen(name), number);
      if (err != std::errc() || *end != '\0') continue;  // "." and ".."
      out.push_back(number);
      // Stopping after most + 1 numbers lets callers tell an overflowing directory from a full one
      // by out.size() > most.
      if (out.size() > most) return {};
    }
  }
}

}  // namespace

std::expected<std::string_view, int> ProcFiles::read(const ProcPath& path,
                                                     std::span<char> into) const {
  auto fd = open(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // The descriptor closes when fd leaves scope. The returned text lives in `into`.
  return read_whole(fd->get(), into);
}

// Only the kept paths call this, after they have checked that kept_ is set.
void ProcFiles::forget_owner(const ProcPath& path) const { kept_->forget(owner_of(path.view())); }

std::expected<std::string_view, int> ProcFiles::read_kept(const ProcPath& path,
                                                          std::span<char> into) const {
  if (kept_ == nullptr) return read(path, into);
  if (path.too_long()) return std::unexpected(ENAMETOOLONG);
  if (refused(path)) return std::unexpected(EACCES);
  // A failed read through a kept descriptor drops every kept file of its process or thread, so a
  // reused number gets fresh descriptors. The file is then opened anew.
  if (int fd = kept_->find(path.view()); fd >= 0) {
    if (auto text = read_whole(fd, into)) return text;
    forget_owner(path);
  }
  auto fd = open(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto text = read_whole(fd->get(), into);
  // keep takes the descriptor only if the limit for all sessions allows. Otherwise it closes on
  // return.
  if (text) kept_->keep(path.view(), *fd);
  return text;
}

std::expected<void, int> ProcFiles::numbers_kept(const ProcPath& path, std::size_t most,
                                                 std::vector<pid_t>& out) const {
  if (kept_ == nullptr) return numbers(path, most, out);
  if (path.too_long()) return std::unexpected(ENAMETOOLONG);
  if (refused(path)) return std::unexpected(EACCES);
  if (int fd = kept_->find(path.view()); fd >= 0) {
    // Directories follow the same rule: a failed listing drops the owner's kept files before the
    // directory is reopened.
    if (list_numbers(fd, most, out)) return {};
    forget_owner(path);
  }
  auto dir = open(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  auto listed = list_numbers(dir->get(), most, out);
  if (listed) kept_->keep(path.view(), *dir);
  return listed;
}

int ProcFiles::kept_dir(const ProcPath& dir) const {
  if (kept_ == nullptr || dir.too_long()) return -1;
  if (int fd = kept_->find(dir.view()); fd >= 0) return fd;
  // O_PATH is enough because the descriptor only serves as the base for readlinkat and fstatat.
  auto opened = open(dir, O_PATH | O_DIRECTORY);
  if (!opened) return -1;
  int fd = opened->get();
  kept_->keep(dir.view(), *opened);
  // keep moves the descriptor out when it has room, which is why fd was taken first. A still-valid
  // opened means no room: it closes on return, and -1 sends the caller to the full path.
  return opened->valid() ? -1 : fd;  // still ours: no room to keep it
}

std::expected<std::string_view, int> ProcFiles::link_in(const ProcPath& dir, int fd,
                                                        std::span<char> into) const {
  ProcPath path = dir.with("/", fd);
  if (path.too_long()) return std::unexpected(ENAMETOOLONG);
  if (refused(path)) return std::unexpected(EACCES);
  int at = kept_dir(dir);
  if (at < 0) return link(path, into);
  // The leaf is the descriptor number after the slash, copied into a zero-filled buffer that stays
  // NUL-terminated.
  std::string_view name = path.view().substr(dir.view().size() + 1);
  char leaf[16] = {};
  name.copy(leaf, sizeof leaf - 1);
  ssize_t n = ::readlinkat(at, leaf, into.data(), into.size());
  if (n < 0) return std::unexpected(errno);
  // readlink does not report truncation, so a full buffer is treated as an error.
  if (static_cast<std::size_t>(n) == into.size()) return std::unexpected(ENAMETOOLONG);
  return std::string_view(into.data(), static_cast<std::size_t>(n));
}

std::expected<mode_t, int> ProcFiles::link_mode_in(const ProcPath& dir, int fd) const {
  ProcPath path = dir.with("/", fd);
  if (path.too_long()) return std::unexpected(ENAMETOOLONG);
  if (refused(path)) return std::unexpected(EACCES);
  int at = kept_dir(dir);
  if (at < 0) return link_mode(path);
  std::string_view name = path.view().substr(dir.view().size() + 1);
  char leaf[16] = {};
  name.copy(leaf, sizeof leaf - 1);
  struct stat st;
  // AT_SYMLINK_NOFOLLOW gives the mode of the link itself, not of the file it names.
  if (::fstatat(at, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st.st_mode;
}

std::expected<std::string_view, int> ProcFiles::link(const ProcPath& path,
                                                     std::span<char> into) const {
  if (path.too_long()) return std::unexpected(ENAMETOOLONG);
  if (refused(path)) return std::unexpected(EACCES);
  ssize_t n = ::readlink(path.c_str(), into.data(), into.size());
  if (n < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(n) == into.size()) return std::unexpected(ENAMETOOLONG);
  return std::string_view(into.data(), static_cast<std::size_t>(n));
}

std::expected<mode_t, int> ProcFiles::link_mode(const ProcPath& path) const {
  if (path.too_long()) return std::unexpected(ENAMETOOLONG);
  if (refused(path)) return std::unexpected(EACCES);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st.st_mode;
}

std::expected<void, int> ProcFiles::numbers(const ProcPath& path, std::size_t most,
                                            std::vector<pid_t>& out) const {
  // out is cleared first, so a failed open leaves no earlier entries behind.
  out.clear();
  auto dir = open(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return list_numbers(dir->get(), most, out);
}

}  // namespace quillo::agent::probe
