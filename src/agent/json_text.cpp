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

}  // namespace

void append_json_char(std::string& out, char32_t cp) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      break;
  }
  if (cp < 0x20) {
    const char escape[] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 0xF]};
    out.append(escape, sizeof escape);
    return;
  }
  append_utf8(out, cp);
}

void JsonTextStream::append(std::span<const std::uint8_t> bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!decoder_.open() && plain(bytes[i])) {
      // Most output is printable ASCII: copied a run at a time.
      const std::size_t run = plain_run(bytes, i);
      out.append(reinterpret_cast<const char*>(bytes.data()) + i, run);
      i += run;
      continue;
    }
    bool retry = false;
    const char32_t cp = decoder_.push(bytes[i], retry);
    if (!retry) ++i;
    if (cp == Utf8Decoder::kNeedMore) continue;
    append_json_char(out, cp == Utf8Decoder::kIllFormed ? kReplacement : cp);
  }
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
