#include "src/agent/json_text.hpp"

#include <cstring>

namespace quillo::agent {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kEllipsis = "\u2026";

// A byte that goes into a JSON string as it is, and ends no character.
constexpr bool plain(std::uint8_t byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// How many bytes from `from` are plain: eight at a time while none of them
// is special (a recording's output is mostly printable ASCII, and this runs
// on the reader's path).
std::size_t plain_run(std::span<const std::uint8_t> bytes, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::size_t i = from;
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    // A byte below 0x20, from 0x80 up, a quote or a backslash.
    const std::uint64_t special = ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs) |
                                  has_zero(word ^ (kOnes * '"')) |
                                  has_zero(word ^ (kOnes * '\\'));
    if (special != 0) break;
    i += 8;
  }
  while (i < bytes.size() && plain(bytes[i])) ++i;
  return i - from;
}

// The most a JSON string's body takes for one character: "\u00XX".
constexpr std::size_t kMaxCharBytes = 6;

// Writes `cp` at `at` as a JSON string's body has it; returns the end.
char* put_json_char(char* at, char32_t cp) {
  auto pair = [&](char second) {
    at[0] = '\\';
    at[1] = second;
    return at + 2;
  };
  switch (cp) {
    case '"':
      return pair('"');
    case '\\':
      return pair('\\');
    case '\n':
      return pair('n');
    case '\r':
      return pair('r');
    case '\t':
      return pair('t');
    case '\b':
      return pair('b');
    case '\f':
      return pair('f');
    default:
      break;
  }
  if (cp < 0x20) {
    const char escape[] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 0xF]};
    std::memcpy(at, escape, sizeof escape);
    return at + sizeof escape;
  }
  if (cp < 0x80) {
    *at = static_cast<char>(cp);
    return at + 1;
  }
  if (cp < 0x800) {
    at[0] = static_cast<char>(0xC0 | (cp >> 6));
    at[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return at + 2;
  }
  if (cp < 0x10000) {
    at[0] = static_cast<char>(0xE0 | (cp >> 12));
    at[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    at[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return at + 3;
  }
  at[0] = static_cast<char>(0xF0 | (cp >> 18));
  at[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  at[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  at[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return at + 4;
}

}  // namespace

void append_json_char(std::string& out, char32_t cp) {
  char buffer[kMaxCharBytes];
  out.append(buffer, put_json_char(buffer, cp));
}

void JsonTextStream::append(std::span<const std::uint8_t> bytes, std::string& out) {
  // Each byte takes at most kMaxCharBytes, and the character a piece before
  // left unfinished at most one U+FFFD more: room for all of it at once, the
  // characters written in place.
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + bytes.size() * kMaxCharBytes + kMaxCharBytes,
                           [&](char* data, std::size_t) {
                             char* at = data + start;
                             std::size_t i = 0;
                             while (i < bytes.size()) {
                               if (!decoder_.open() && plain(bytes[i])) {
                                 // Mostly printable ASCII: copied a run at a time.
                                 const std::size_t run = plain_run(bytes, i);
                                 std::memcpy(at, bytes.data() + i, run);
                                 at += run;
                                 i += run;
                                 continue;
                               }
                               bool retry = false;
                               const char32_t cp = decoder_.push(bytes[i], retry);
                               if (!retry) ++i;
                               if (cp == Utf8Decoder::kNeedMore) continue;
                               at = put_json_char(
                                   at, cp == Utf8Decoder::kIllFormed ? kReplacement : cp);
                             }
                             return static_cast<std::size_t>(at - data);
                           });
}

void JsonTextStream::finish(std::string& out) {
  if (!decoder_.open()) return;
  decoder_.reset();
  append_json_char(out, kReplacement);
}

std::string json_string(std::string_view text, std::size_t max_bytes) {
  // The body's room with the closing quote, and with an ellipsis too.
  const std::size_t whole_max = max_bytes - 1;
  const std::size_t cut_max = whole_max - kEllipsis.size();
  std::string out = "\"";
  std::size_t cut_at = out.size();  // the last character's end that leaves room for "…"
  Utf8Decoder decoder;
  auto add = [&](char32_t cp) {
    append_json_char(out, cp == Utf8Decoder::kIllFormed ? kReplacement : cp);
    if (out.size() <= cut_max) cut_at = out.size();
    return out.size() <= whole_max;
  };
  bool fits = true;
  for (std::size_t i = 0; i < text.size() && fits;) {
    bool retry = false;
    const char32_t cp = decoder.push(static_cast<std::uint8_t>(text[i]), retry);
    if (!retry) ++i;
    if (cp != Utf8Decoder::kNeedMore) fits = add(cp);
  }
  if (fits && decoder.open()) fits = add(Utf8Decoder::kIllFormed);
  if (!fits) {
    out.resize(cut_at);
    out += kEllipsis;
  }
  out += '"';
  return out;
}

}  // namespace quillo::agent
