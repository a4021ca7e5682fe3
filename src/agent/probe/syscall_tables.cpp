/*
 * Maps system call numbers to names for x86_64 and aarch64 through static tables sorted by number,
 * and maps names to the kind of input wait the probe inspects. The table for the running
 * architecture is chosen by the compile target. Elsewhere the machine name comes from uname and is
 * looked up like any other. syscall_name searches by halving, so it relies on the ascending order
 * that a static_assert checks at build time.
 */
#include "src/agent/probe/syscall_tables.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quillo::agent::probe {
namespace {

// The numbers of <asm/unistd_64.h>.
constexpr Syscall kX86_64[] = {
    {0, "read"}, {1, "write"}, {2, "open"}, {3, "close"}, {7, "poll"}, {16, "ioctl"},
    {17, "pread64"}, {18, "pwrite64"}, {19, "readv"}, {20, "writev"}, {23, "select"},
    {24, "sched_yield"}, {26, "msync"}, {34, "pause"}, {35, "nanosleep"}, {40, "sendfile"},
    {42, "connect"}, {43, "accept"}, {44, "sendto"}, {45, "recvfrom"}, {46, "sendmsg"},
    {47, "recvmsg"}, {56, "clone"}, {57, "fork"}, {58, "vfork"}, {59, "execve"}, {61, "wait4"},
    {62, "kill"}, {65, "semop"}, {69, "msgsnd"}, {70, "msgrcv"}, {72, "fcntl"}, {73, "flock"},
    {74, "fsync"}, {75, "fdatasync"}, {101, "ptrace"}, {128, "rt_sigtimedwait"},
    {130, "rt_sigsuspend"}, {162, "sync"}, {200, "tkill"}, {202, "futex"}, {220, "semtimedop"},
    {230, "clock_nanosleep"}, {232, "epoll_wait"}, {234, "tgkill"}, {243, "mq_timedreceive"},
    {247, "waitid"}, {257, "openat"}, {262, "newfstatat"}, {270, "pselect6"}, {271, "ppoll"},
    {275, "splice"}, {281, "epoll_pwait"}, {288, "accept4"}, {295, "preadv"}, {296, "pwritev"},
    {299, "recvmmsg"}, {307, "sendmmsg"}, {318, "getrandom"}, {332, "statx"},
    {426, "io_uring_enter"}, {435, "clone3"}, {441, "epoll_pwait2"}, {449, "futex_waitv"},
};
// The numbers of <asm-generic/unistd.h>.
constexpr Syscall kAarch64[] = {
    {22, "epoll_pwait"}, {25, "fcntl"}, {29, "ioctl"}, {32, "flock"}, {56, "openat"}, {57, "close"},
    {63, "read"}, {64, "write"}, {65, "readv"}, {66, "writev"}, {67, "pread64"}, {68, "pwrite64"},
    {69, "preadv"}, {70, "pwritev"}, {71, "sendfile"}, {72, "pselect6"}, {73, "ppoll"},
    {76, "splice"}, {79, "newfstatat"}, {81, "sync"}, {82, "fsync"}, {83, "fdatasync"},
    {95, "waitid"}, {98, "futex"}, {101, "nanosleep"}, {115, "clock_nanosleep"}, {117, "ptrace"},
    {124, "sched_yield"}, {129, "kill"}, {130, "tkill"}, {131, "tgkill"}, {133, "rt_sigsuspend"},
    {137, "rt_sigtimedwait"}, {183, "mq_timedreceive"}, {188, "msgrcv"}, {189, "msgsnd"},
    {192, "semtimedop"}, {193, "semop"}, {202, "accept"}, {203, "connect"}, {206, "sendto"},
    {207, "recvfrom"}, {211, "sendmsg"}, {212, "recvmsg"}, {220, "clone"}, {221, "execve"},
    {227, "msync"}, {242, "accept4"}, {243, "recvmmsg"}, {260, "wait4"}, {269, "sendmmsg"},
    {278, "getrandom"}, {291, "statx"}, {426, "io_uring_enter"}, {435, "clone3"},
    {441, "epoll_pwait2"}, {449, "futex_waitv"},
};

constexpr bool ordered(std::span<const Syscall> table) {
  // The numbers must rise strictly: a repeated number fails too, because lower_bound would only
  // ever find the first of the pair.
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (table[i - 1].nr >= table[i].nr) return false;
  }
  return true;
}
// Adding an entry out of order fails the build instead of silently breaking lookups.
static_assert(ordered(kX86_64) && ordered(kAarch64), "lookups search the tables in order");

struct Kinded {
  std::string_view name;
  WaitKind kind;
};
// Looked up by name rather than by number, so one list serves both tables even though their
// numbers differ.
constexpr Kinded kWaits[] = {
    {"read", WaitKind::kRead},          {"readv", WaitKind::kRead},
    {"poll", WaitKind::kPoll},          {"ppoll", WaitKind::kPoll},
    {"select", WaitKind::kSelect},      {"pselect6", WaitKind::kSelect},
    {"epoll_wait", WaitKind::kEpoll},   {"epoll_pwait", WaitKind::kEpoll},
    {"epoll_pwait2", WaitKind::kEpoll}, {"recvfrom", WaitKind::kReceive},
    {"recvmsg", WaitKind::kReceive},
};

}  // namespace

std::span<const Syscall> syscall_table(std::string_view machine) {
  if (machine == "x86_64") return kX86_64;
  if (machine == "aarch64") return kAarch64;
  return {};
}

std::string_view native_machine() {
#if defined(__x86_64__) && !defined(__ILP32__)
  return "x86_64";
#elif defined(__aarch64__) && !defined(__ILP32__)
  return "aarch64";
#else
  // No table for this architecture: its name is only for the answer's reason.
  static const std::array<char, sizeof(utsname::machine)> machine = [] {
    std::array<char, sizeof(utsname::machine)> name{};
    utsname uts;
    // If uname fails, the name stays zero-filled. The last byte is set to NUL in case uname filled
    // the whole field.
    if (::uname(&uts) == 0) std::memcpy(name.data(), uts.machine, name.size());
    name.back() = '\0';
    return name;
  }();
  return machine.data();
#endif
}

std::span<const Syscall> native_syscall_table() { return syscall_table(native_machine()); }

std::string_view syscall_name(std::span<const Syscall> table, long nr) {
  // lower_bound finds the first entry whose number is not below `nr`. Looking up 7 in the x86_64
  // table finds "poll". Looking up 8 lands on 16, which does not match and so gives an empty name.
  auto at = std::lower_bound(table.begin(), table.end(), nr,
                             [](const Syscall& call, long wanted) { return call.nr < wanted; });
  if (at == table.end() || at->nr != nr) return {};
  return at->name;
}

WaitKind wait_kind(std::string_view name) {
  // A linear scan of eleven names. Anything else, including the empty name of an unlisted number,
  // is kOther.
  for (const auto& wait : kWaits) {
    if (wait.name == name) return wait.kind;
  }
  return WaitKind::kOther;
}

}  // namespace quillo::agent::probe
