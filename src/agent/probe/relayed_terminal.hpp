#pragma once

#include <sys/types.h>

#include <expected>

#include "src/agent/probe/proc_files.hpp"

namespace quillo::agent::probe {

// Which bytes are still on their way through a pseudo-terminal that a relay
// (sudo, su --pty, script) copies to and from.
enum class InFlight {
  kNone,
  kInput,   // the relay wrote input into the inner terminal the program has not read
  kOutput,  // the program printed output the relay has not read from the master
};

// Whether bytes are on their way between relay process `relay` (whose
// descriptor `master` is the master of terminal `inner`, a /dev/pts/M path)
// and the program on `inner`. Each byte through a relay passes one more
// terminal, whose buffers a worker thread of the kernel moves on a moment
// after each write:
//
// - input: the inner terminal's child end is opened for a moment (never as
//   a controlling terminal), polled (which runs the pending buffer work) and
//   asked how many bytes of input wait in it (FIONREAD);
// - output: the relay's master descriptor is borrowed (pidfd_getfd, Linux
//   5.6, with the same right to trace the relay that reading its memory
//   needs), polled without being read, and closed at once; the relay's own
//   descriptor is not touched.
//
// An errno when either cannot be checked.
std::expected<InFlight, int> in_flight(const ProcFiles& files, pid_t relay, int master,
                                       const ProcPath& inner);

}  // namespace quillo::agent::probe
