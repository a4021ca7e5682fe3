/*
 * Splits /proc stat lines into the fields the probe uses, and maps a terminal's device number to
 * its /dev/pts index; split_words also serves the system call and fdinfo parsers.
 */
#include "src/agent/probe/proc_stat.hpp"

#include <charconv>

namespace quillo::agent::probe {
namespace {

template <class Int>
bool number(std::string_view word, Int& out) {
  // The whole word must be consumed, so "12x" or an empty word fails rather than giving 12 or 0.
  auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), out);
  return err == std::errc() && end == word.data() + word.size();
}

constexpr bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::size_t split_words(std::string_view text, std::span<std::string_view> words) {
  std::size_t count = 0;
  std::size_t at = 0;
  // Stops once `words` is full and leaves the rest unread: "a  b\nc" into two slots gives "a" and
  // "b" and returns 2.
  while (count < words.size()) {
    while (at < text.size() && blank(text[at])) ++at;
    if (at == text.size()) break;
    std::size_t start = at;
    while (at < text.size() && !blank(text[at])) ++at;
    words[count++] = text.substr(start, at - start);
  }
  return count;
}

std::optional<ProcStat> parse_stat(std::string_view line) {
  std::size_t open = line.find('(');
  std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcStat stat;
  stat.comm.assign(line.substr(open + 1, close - open - 1));
  // state ppid pgrp session tty_nr tpgid flags
  std::string_view words[7];
  // The session (words[3]) is counted but not stored; fewer than seven words after the name means
  // the line is cut short or is not a stat line.
  if (split_words(line.substr(close + 1), words) < 7) return std::nullopt;
  if (words[0].size() != 1) return std::nullopt;
  stat.state = words[0][0];
  if (!number(words[1], stat.ppid) || !number(words[2], stat.pgrp) ||
      !number(words[4], stat.tty_nr) || !number(words[5], stat.tpgid) ||
      !number(words[6], stat.flags)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<int> pts_index(int tty_nr) {
  auto nr = static_cast<unsigned>(tty_nr);
  // The kernel's device number layout: major in bits 8 to 19, minor split between bits 0 to 7 and
  // 20 to 31. tty_nr 0x8802 gives major 136, minor 2, index 2; major 137 with minor 5 gives 261.
  unsigned major = (nr >> 8) & 0xFFF;
  unsigned minor = (nr & 0xFF) | ((nr >> 12) & 0xFFF00);
  // UNIX98_PTY_SLAVE_MAJOR and the majors after it.
  if (major < 136 || major > 143) return std::nullopt;
  return static_cast<int>((major - 136) * 256 + minor);
}

}  // namespace quillo::agent::probe
