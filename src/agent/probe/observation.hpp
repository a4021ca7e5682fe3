#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace quillo::agent::probe {

// What the foreground program on a terminal is doing.
enum class State {
  kWaiting,  // blocked reading the terminal: it waits for input
  kRunning,  // on a processor, or about to be
  kBlocked,  // blocked in another system call (sleep, wait, a pipe ...)
  kStopped,  // stopped by a signal or a debugger
  kExited,   // the session's program has ended
  kUnknown,  // it could not be inspected
};

// One probe's answer (quillo_agent.waiting.probe.Observation says what each field
// holds for each state).
struct Observation {
  State state = State::kUnknown;
  std::optional<pid_t> pid;
  std::optional<std::string> program;
  std::optional<std::string> call;
  std::optional<std::string> reason;
  std::optional<pid_t> tid;
  std::optional<pid_t> empty_group;
  // For WAITING: the timeout of the wait, in milliseconds, as the program
  // asked for it; none when it waits without one (a program's own timer:
  // a key sequence's timeout, node's pending `await`).
  std::optional<long long> timeout_ms;
};

}  // namespace quillo::agent::probe
