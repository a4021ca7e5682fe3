#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/agent/probe/bounds.hpp"
#include "src/agent/probe/observation.hpp"
#include "src/agent/probe/proc_files.hpp"
#include "src/agent/probe/relayed_terminal.hpp"

namespace quillo::agent::probe {

// What a probe may be told besides its two arguments. The defaults are the
// probe's own; tests set smaller bounds, refuse paths, or force the answer of
// the relayed terminal's check (an errno: the check failed).
struct Settings {
  Bounds bounds;
  Refusal refused;
  std::optional<std::expected<InFlight, int>> in_flight;
};

// What the foreground program on `terminal` (the /dev/pts/N of the session
// led by `leader`) does now, from /proc alone. The rules are those of
// quillo_agent/waiting/probe.py's docstring.
Observation probe(pid_t leader, std::string_view terminal, const Settings& settings = {});

// The path of the controlling terminal of process `pid` (a /dev/pts/N), or
// nothing if it has none or is gone.
std::optional<std::string> terminal_of(pid_t pid);

}  // namespace quillo::agent::probe
