#include "src/agent/utf8.hpp"

namespace quillo::agent {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                           static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

char32_t Utf8Decoder::push(std::uint8_t byte, bool& retry) {
  retry = false;
  if (needed_ != 0) {
    if (byte < lower_ || byte > upper_) {
      // The open character ends before this byte, which may start another.
      reset();
      retry = true;
      return kIllFormed;
    }
    cp_ = (cp_ << 6) | (byte & 0x3F);
    lower_ = 0x80;
    upper_ = 0xBF;
    return --needed_ == 0 ? cp_ : kNeedMore;
  }
  if (byte < 0x80) return byte;
  // The first byte fixes the length and, for E0, ED, F0 and F4, a narrower
  // range for the second byte (no overlong forms, surrogates or values past
  // U+10FFFF), as Unicode's table of well-formed sequences has it.
  if (byte >= 0xC2 && byte <= 0xDF) {
    needed_ = 1;
    cp_ = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    needed_ = 2;
    cp_ = byte & 0x0F;
    if (byte == 0xE0) lower_ = 0xA0;
    if (byte == 0xED) upper_ = 0x9F;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    needed_ = 3;
    cp_ = byte & 0x07;
    if (byte == 0xF0) lower_ = 0x90;
    if (byte == 0xF4) upper_ = 0x8F;
  } else {
    return kIllFormed;
  }
  return kNeedMore;
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  Utf8Decoder decoder;
  for (std::size_t i = 0; i < bytes.size();) {
    bool retry;
    const char32_t cp = decoder.push(static_cast<std::uint8_t>(bytes[i]), retry);
    if (!retry) ++i;
    if (cp == Utf8Decoder::kNeedMore) continue;
    append_utf8(out, cp == Utf8Decoder::kIllFormed ? kReplacement : cp);
  }
  if (decoder.open()) append_utf8(out, kReplacement);
  return out;
}

}  // namespace quillo::agent
