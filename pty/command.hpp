#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillo::pty {

// What to execute in the child, and how its terminal is set up. `args[0]` is
// the program name as the child sees it. The defaults are the ones a `Quillo`
// session uses: the host's environment and working directory, a 24 by 80
// terminal, and signals as the host leaves them.
struct Command {
  std::string program;
  std::vector<std::string> args;

  // The child's whole environment ("NAME=value" each); none: the host's. A
  // bare program name is then looked up in this environment's PATH.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; none: the host's.
  std::optional<std::string> cwd;
  unsigned short rows = 24;
  unsigned short cols = 80;
  // Ctrl-S and Ctrl-Q stop and restart the terminal's output (IXON, the line
  // discipline's default). Off: they are ordinary input bytes.
  bool flow_control = true;
  // SIGHUP, SIGINT, SIGQUIT and SIGTERM at their default action and no signal
  // blocked in the child, whatever the host ignores or blocks: a program on a
  // terminal must stop for Ctrl-C, Ctrl-\ and the hang-up.
  bool default_terminal_signals = false;

  // The whole text is the program name and the only argument: never split,
  // never given to a shell.
  static Command single(std::string program) {
    Command command;
    command.args.push_back(program);
    command.program = std::move(program);
    return command;
  }
};

}  // namespace quillo::pty
