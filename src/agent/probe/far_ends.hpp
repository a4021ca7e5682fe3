#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "pty/owned_fd.hpp"
#include "src/agent/probe/proc_files.hpp"

namespace quillo::agent::probe {

// The most bytes of the kernel's answer to one socket diagnostics query: a
// netlink header, the socket's description and its peer attribute, 40 bytes.
// A longer answer is not read in part: the socket counts as leading elsewhere.
inline constexpr std::size_t kDiagAnswerBytes = 8192;

// Unix sockets' peers, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) by inode, through one netlink socket opened at the
// first question and closed with this object.
class SocketDiag {
 public:
  // The inode of the peer of the Unix socket with inode `inode`: 0 for one
  // without a peer (listening, or unconnected); nothing when the kernel knows
  // no Unix socket of that inode (another family). An errno when the kernel
  // cannot be asked.
  std::expected<std::optional<std::uint32_t>, int> unix_peer(std::uint32_t inode);

 private:
  pty::OwnedFd socket_;
};

// Whether descriptor `fd` of the process at `task` (its /proc directory),
// linking to `link` (a `pipe:[N]` or `socket:[N]`), leads to another process:
// its other end is not one of the process's own descriptors. When that cannot
// be told, it does. At most `scanned` descriptors are looked through.
bool leads_elsewhere(const ProcFiles& files, SocketDiag& diag, const ProcPath& task, int fd,
                     std::string_view link, std::size_t scanned);

}  // namespace quillo::agent::probe
