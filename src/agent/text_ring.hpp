#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillo::agent {

// The newest text of a session's output, in UTF-8, within `limit` bytes:
// what falls off the front is counted (characters and bytes), so the history
// can say what it no longer holds. It is trimmed at a character's start.
class TextRing {
 public:
  explicit TextRing(std::size_t limit) : limit_(limit) {}

  void append(std::string_view text);
  // The text kept, oldest first.
  const std::string& text() const noexcept { return text_; }
  std::size_t limit() const noexcept { return limit_; }
  std::uint64_t lost_chars() const noexcept { return lost_chars_; }
  std::uint64_t lost_bytes() const noexcept { return lost_bytes_; }

 private:
  std::string text_;
  const std::size_t limit_;
  std::uint64_t lost_chars_ = 0;
  std::uint64_t lost_bytes_ = 0;
};

}  // namespace quillo::agent
