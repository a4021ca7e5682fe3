#pragma once

#include <span>
#include <string_view>

namespace quillo::agent::probe {

// One system call of a table: its number and its name.
struct Syscall {
  long nr;
  std::string_view name;
};

// What a thread blocked in a system call may be waiting for input from.
enum class WaitKind {
  kOther,    // nothing the probe reads as an input wait
  kRead,     // read, readv: its first argument
  kPoll,     // poll, ppoll: a descriptor array in the process's memory
  kSelect,   // select, pselect6: a read set in the process's memory
  kEpoll,    // epoll_wait, epoll_pwait, epoll_pwait2: an epoll's interest list
  kReceive,  // recvfrom, recvmsg: a socket, never the terminal
};

// The table of an architecture (as uname's machine names it); empty for one
// without a table here. Only the calls a blocked thread is worth naming in
// are listed, in the order of their numbers.
std::span<const Syscall> syscall_table(std::string_view machine);
// The table of the architecture this module runs on, and that
// architecture's name.
std::span<const Syscall> native_syscall_table();
std::string_view native_machine();

// The name of call `nr`; empty where the table has none.
std::string_view syscall_name(std::span<const Syscall> table, long nr);
WaitKind wait_kind(std::string_view name);

}  // namespace quillo::agent::probe
