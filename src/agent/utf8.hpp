#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillo::agent {

inline constexpr char32_t kReplacement = 0xFFFD;

// Appends the UTF-8 form of `cp`, a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// How many bytes the UTF-8 form of `cp` takes.
constexpr std::size_t utf8_length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD (as
// Python's "replace" does), so always valid UTF-8.
std::string valid_utf8(std::string_view bytes);

// A UTF-8 decoder that takes one byte at a time and keeps an unfinished
// character across calls, so that input may be split anywhere.
class Utf8Decoder {
 public:
  // push() has no character yet.
  static constexpr char32_t kNeedMore = 0xFFFFFFFF;
  // push() met an ill-formed part (shown as U+FFFD).
  static constexpr char32_t kIllFormed = 0xFFFFFFFE;

  // Takes the next byte: returns the character it completes, kNeedMore, or
  // kIllFormed. With kIllFormed, `retry` says whether `byte` itself was left
  // out of the ill-formed part and must be pushed again.
  char32_t push(std::uint8_t byte, bool& retry);

  // Whether a character is unfinished.
  bool open() const { return needed_ != 0; }

  // Abandons an unfinished character (the caller shows U+FFFD for it).
  void reset() {
    needed_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
  }

 private:
  char32_t cp_ = 0;
  std::uint8_t needed_ = 0;
  std::uint8_t lower_ = 0x80;
  std::uint8_t upper_ = 0xBF;
};

}  // namespace quillo::agent
