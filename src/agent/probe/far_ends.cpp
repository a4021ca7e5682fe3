// A program that waits on its terminal together with a pipe or socket may be
// copying bytes between the two (ssh, nc, socat, docker exec), or may only
// wake itself through a pipe or socket pair whose both ends it holds (gdb's
// event pipes, libuv's signal pipe, asyncio's self-socket). The difference is
// whether the process holds the other end:
//
// - a pipe: a descriptor of the same pipe open for writing;
// - a Unix socket: a descriptor of its peer; one without a peer leads nowhere;
// - any other socket (TCP, UDP ...) leads elsewhere.
//
// The other end is looked for next to the descriptor first (`pipe()` and
// `socketpair()` hand out neighbouring numbers), then in the whole table.
#include "src/agent/probe/far_ends.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quillo::agent::probe {
namespace {

constexpr std::uint32_t kNoCookie = ~0u;

// N of a `pipe:[N]` or `socket:[N]` link.
std::optional<std::uint64_t> inode_of(std::string_view link) {
  std::size_t open = link.find('[');
  if (open == std::string_view::npos || !link.ends_with(']')) return std::nullopt;
  std::string_view digits = link.substr(open + 1, link.size() - open - 2);
  std::uint64_t inode = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (err != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return inode;
}

bool writes(const ProcFiles& files, const ProcPath& fds, int fd) {
  auto mode = files.link_mode_in(fds, fd);
  return mode && (*mode & S_IWUSR) != 0;
}

// Whether the process holds another descriptor linking to `link` (open for
// writing, if `writer`); nothing if its table could not be looked through.
std::optional<bool> held(const ProcFiles& files, const ProcPath& task, int fd,
                         std::string_view link, bool writer, std::size_t scanned) {
  char buffer[kSmallFileBytes];
  ProcPath fds = task.with("/fd");
  auto matches = [&](int other) {
    auto target = files.link_in(fds, other, buffer);
    if (!target || *target != link) return false;
    return !writer || writes(files, fds, other);
  };
  for (int other : {fd + 1, fd - 1}) {
    if (other >= 0 && matches(other)) return true;
  }
  std::vector<pid_t> table;
  if (!files.numbers(fds, scanned, table) || table.size() > scanned) {
    return std::nullopt;
  }
  for (int other : table) {
    if (std::abs(other - fd) > 1 && matches(other)) return true;
  }
  return false;
}

}  // namespace

std::expected<std::optional<std::uint32_t>, int> SocketDiag::unix_peer(std::uint32_t inode) {
  if (!socket_) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::unexpected(errno);
    socket_ = pty::OwnedFd(fd);
  }
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = inode;
  message.request.udiag_show = UDIAG_SHOW_PEER;
  message.request.udiag_cookie[0] = kNoCookie;
  message.request.udiag_cookie[1] = kNoCookie;
  if (::send(socket_.get(), &message, sizeof message, 0) < 0) return std::unexpected(errno);
  // The kernel answers while it takes the question: the answer is there at
  // once, or never.
  alignas(nlmsghdr) char answer[kDiagAnswerBytes];
  ssize_t n;
  do {
    n = ::recv(socket_.get(), answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno);
  auto size = static_cast<std::size_t>(n);
  if (size > sizeof answer) return std::unexpected(EMSGSIZE);  // cut: not read as whole
  if (size < sizeof(nlmsghdr)) return std::unexpected(EPROTO);
  nlmsghdr header;
  std::memcpy(&header, answer, sizeof header);
  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr error{};
    if (size < sizeof(nlmsghdr) + sizeof error) return std::unexpected(EPROTO);
    std::memcpy(&error, answer + sizeof(nlmsghdr), sizeof error);
    if (-error.error == ENOENT) return std::nullopt;
    return std::unexpected(error.error < 0 ? -error.error : EPROTO);
  }
  std::size_t end = std::min<std::size_t>(header.nlmsg_len, size);
  for (std::size_t at = sizeof(nlmsghdr) + sizeof(unix_diag_msg); at + sizeof(nlattr) <= end;) {
    nlattr attribute;
    std::memcpy(&attribute, answer + at, sizeof attribute);
    if (attribute.nla_len < sizeof attribute) break;
    if (attribute.nla_type == UNIX_DIAG_PEER) {
      if (at + sizeof attribute + sizeof(std::uint32_t) > end) break;
      std::uint32_t peer;
      std::memcpy(&peer, answer + at + sizeof attribute, sizeof peer);
      return peer;
    }
    at += (attribute.nla_len + 3u) & ~3u;
  }
  return std::uint32_t{0};
}

bool leads_elsewhere(const ProcFiles& files, SocketDiag& diag, const ProcPath& task, int fd,
                     std::string_view link, std::size_t scanned) {
  if (link.starts_with("pipe:")) return held(files, task, fd, link, true, scanned) != true;
  if (!link.starts_with("socket:")) return false;
  auto inode = inode_of(link);
  if (!inode || *inode > UINT32_MAX) return true;
  auto peer = diag.unix_peer(static_cast<std::uint32_t>(*inode));
  if (!peer || !*peer) return true;  // not a Unix socket: a connection to somewhere
  if (**peer == 0) return false;     // listening, or unconnected: nothing relays through it
  std::string peer_link = "socket:[" + std::to_string(**peer) + "]";
  return held(files, task, fd, peer_link, false, scanned) != true;
}

}  // namespace quillo::agent::probe
