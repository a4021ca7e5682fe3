#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillo::agent::probe {

// The fields of a /proc/PID/stat (or task/TID/stat) line the probe uses.
struct ProcStat {
  std::string comm;  // the program's name, as `ps` shows it
  char state = '?';  // R, S, D, T, t, Z, X ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  int tty_nr = 0;   // the controlling terminal's device number; 0 for none
  pid_t tpgid = 0;  // the foreground process group of that terminal; -1 for none
  unsigned flags = 0;  // the kernel's PF_* flags of the (main) thread
};

// The flag of a thread that is exiting (in the kernel's do_exit).
inline constexpr unsigned kExitingFlag = 0x00000004;  // PF_EXITING

// The first words of `text` (separated by blanks and line ends), at most
// `words.size()`; how many there were.
std::size_t split_words(std::string_view text, std::span<std::string_view> words);

// Parses a stat line. The name may hold anything, spaces and ")" too: it runs
// from the first "(" to the last ")". Nothing for a line that is not one.
std::optional<ProcStat> parse_stat(std::string_view line);

// N of `/dev/pts/N` for a `tty_nr`; nothing for another terminal (or none).
std::optional<int> pts_index(int tty_nr);

}  // namespace quillo::agent::probe
