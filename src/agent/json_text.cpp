#include "src/agent/json_text.hpp"

namespace quillo::agent {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kEllipsis = "\u2026";

// A byte that goes into a JSON string as it is, and ends no character.
constexpr bool plain(std::uint8_t byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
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
      std::size_t end = i + 1;
      while (end < bytes.size() && plain(bytes[end])) ++end;
      out.append(reinterpret_cast<const char*>(bytes.data()) + i, end - i);
      i = end;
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
