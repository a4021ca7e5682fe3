#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/agent/utf8.hpp"

namespace quillo::agent {

// Bytes that ought to be UTF-8, as the body of a JSON string (without its
// quotes): well-formed characters as they are, quotes, backslashes and the
// control characters escaped, and each maximal ill-formed subpart as U+FFFD,
// as Python's "replace" decodes it. The bytes may come in pieces split
// anywhere: a character that a piece leaves unfinished is held until the next
// one completes it (or shows that it never will), so a split character is
// never taken for an ill-formed one.
class JsonTextStream {
 public:
  // Appends what `bytes` completes to `out`.
  void append(std::span<const std::uint8_t> bytes, std::string& out);
  // The stream ends: an unfinished character is U+FFFD.
  void finish(std::string& out);
  // Whether a character is unfinished (held for the next piece).
  bool holding() const noexcept { return decoder_.open(); }

 private:
  Utf8Decoder decoder_;
};

// Appends `cp` to `out` as a JSON string's body writes it.
void append_json_char(std::string& out, char32_t cp);

// `text` as a whole JSON string, quotes included, within `max_bytes` bytes
// (at least 8): a longer one is cut after a whole character and ends with
// "…".
std::string json_string(std::string_view text, std::size_t max_bytes);

}  // namespace quillo::agent
