#include "src/agent/vterm_guard.hpp"

#include <algorithm>
#include <cstring>

#include "src/agent/char_width.hpp"
#include "src/agent/utf8.hpp"

namespace quillo::agent {

namespace {

constexpr std::uint8_t kEsc = 0x1B, kCan = 0x18, kSub = 0x1A, kBel = 0x07;
constexpr std::uint8_t kCanByte[1] = {kCan};
constexpr std::uint8_t kEscByte[1] = {kEsc};

// Room for the "0;" or "2;" before a title and for a character cut at its end.
constexpr std::size_t kOscKept = VtermGuard::kMaxTitleBytes + 8;

// The title a finished OSC string sets, or false if it sets none.
bool title_of(const std::string& osc, std::string& title) {
  if (osc.size() < 2 || osc[1] != ';' || (osc[0] != '0' && osc[0] != '2')) return false;
  title = valid_utf8(std::string_view(osc).substr(2));
  if (title.size() > VtermGuard::kMaxTitleBytes) {
    std::size_t cut = VtermGuard::kMaxTitleBytes;
    while (cut > 0 && (static_cast<std::uint8_t>(title[cut]) & 0xC0) == 0x80) --cut;
    title.resize(cut);
  }
  return true;
}

// The first byte from `p` on that is ESC or above 0x7F, or `end`.
const std::uint8_t* next_stop(const std::uint8_t* p, const std::uint8_t* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  constexpr std::uint64_t kEscs = kOnes * kEsc;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t x = word ^ kEscs;
    // A high bit per byte that is 0x1B (zero after the xor) or has its own high bit.
    if (((x - kOnes) & ~x & kHighs) | (word & kHighs)) break;
    p += 8;
  }
  while (p < end && *p != kEsc && *p < 0x80) ++p;
  return p;
}

}  // namespace

std::size_t VtermGuard::ground(std::span<const std::uint8_t> input, std::size_t i,
                               std::size_t& start, Sink sink) {
  const std::uint8_t* const data = input.data();
  const std::size_t size = input.size();
  while (i < size) {
    if (!utf8_.open()) {
      const std::size_t stop = static_cast<std::size_t>(next_stop(data + i, data + size) - data);
      // The last printable ASCII character before the stop: a new base (the
      // combining run is over) and what a REP repeats.
      for (std::size_t k = stop; k > i; --k) {
        if (data[k - 1] >= 0x20 && data[k - 1] < 0x7F) {
          combining_run_ = 0;
          last_graphic_.assign(1, static_cast<char>(data[k - 1]));
          break;
        }
      }
      i = stop;
      if (i == size || data[i] == kEsc) return i;
      char_start_ = i;
      char_here_ = true;
    }
    bool retry;
    const char32_t cp = utf8_.push(data[i], retry);
    if (cp == Utf8Decoder::kNeedMore) {
      ++i;
      continue;
    }
    if (!retry) ++i;
    const char32_t shown = cp == Utf8Decoder::kIllFormed ? kReplacement : cp;
    const bool c1 = shown >= 0x80 && shown < 0xA0;
    if (c1 || (shown >= 0xA0 && char_width(shown) == 0)) {
      if (c1 || ++combining_run_ > kMaxCombiningRun) {
        // Dropped: a C1 control written as UTF-8 (libvterm would show it as
        // a character), or a combining character past the run's bound.
        if (char_here_) {
          if (char_start_ > start) {
            sink.write(sink.context, input.subspan(start, char_start_ - start));
          }
          start = i;
        }
      }
    } else {
      combining_run_ = 0;
      if (shown >= 0xA0) {
        last_graphic_.clear();
        append_utf8(last_graphic_, shown);
      }
    }
  }
  char_here_ = false;  // a character split off this input ends in the next
  return i;
}

// Takes one byte of a CSI into csi_, or drops it: parameters past
// kMaxCsiParams, digits past kMaxParamDigits, leaders and intermediates past
// what libvterm keeps. False for the byte that ends the CSI.
bool VtermGuard::csi_byte(std::uint8_t b) {
  switch (state_) {
    case State::kCsiLeader:
      if (b >= 0x3C && b <= 0x3F) {
        if (leaders_ < kMaxLeaders) csi_.push_back(static_cast<char>(b));
        ++leaders_;
        return true;
      }
      state_ = State::kCsiParams;
      [[fallthrough]];
    case State::kCsiParams:
      if (b >= '0' && b <= '9') {
        if (!dropping_ && digits_ < kMaxParamDigits) {
          csi_.push_back(static_cast<char>(b));
          ++digits_;
        }
        return true;
      }
      if (b == ';' || b == ':') {
        if (dropping_ || param_ + 1 == kMaxCsiParams) {
          dropping_ = true;
        } else {
          csi_.push_back(static_cast<char>(b));
          ++param_;
          digits_ = 0;
        }
        return true;
      }
      state_ = State::kCsiIntermediate;
      [[fallthrough]];
    default:
      if (b >= 0x20 && b <= 0x2F) {
        if (intermediates_ < kMaxIntermediates) csi_.push_back(static_cast<char>(b));
        ++intermediates_;
        return true;
      }
      return false;
  }
}

// What libvterm is to get for the CSI: the body kept, with `final_byte`. A
// REP (CSI n b) becomes the character it repeats, written n times, at most
// a row's worth (set_repeat_limit): libvterm 0.1.4 loops forever on a REP
// with no character before it (or a mark alone), and otherwise repeats to
// the end of the row only.
const std::string& VtermGuard::finished_csi(std::uint8_t final_byte) {
  if (final_byte == 'b' && leaders_ == 0 && intermediates_ == 0) {
    std::uint64_t count = 0;
    std::size_t k = 0;
    while (k < csi_.size() && csi_[k] >= '0' && csi_[k] <= '9') {
      count = count * 10 + static_cast<std::uint64_t>(csi_[k++] - '0');
    }
    count = std::min(std::max<std::uint64_t>(count, 1), repeat_limit_);
    // CAN first: libvterm has had the ESC [ and waits for the rest.
    csi_.assign(1, static_cast<char>(kCan));
    for (std::uint64_t n = 0; n < count && !last_graphic_.empty(); ++n) csi_ += last_graphic_;
    return csi_;
  }
  csi_.push_back(static_cast<char>(final_byte));
  return csi_;
}

// Counts the CSI in csi_ (its body, before the final byte) if it begins a
// redraw: the cursor sent to the first row, or the whole screen erased.
void VtermGuard::count_redraw(std::uint8_t final_byte) {
  if (leaders_ != 0 || intermediates_ != 0) return;
  if (final_byte != 'H' && final_byte != 'f' && final_byte != 'J') return;
  std::uint64_t first = 0;
  for (std::size_t k = 0; k < csi_.size() && csi_[k] >= '0' && csi_[k] <= '9'; ++k) {
    first = first * 10 + static_cast<std::uint64_t>(csi_[k] - '0');
  }
  if (final_byte == 'J' ? first == 2 : first <= 1) ++redraws_;
}

void VtermGuard::end_string() {
  if (osc_) {
    std::string title;
    if (title_of(osc_text_, title) && title != title_) {
      title_ = std::move(title);
      title_changed_ = true;
    }
  }
  osc_text_.clear();
  state_ = State::kGround;
}

std::size_t VtermGuard::pass(std::span<const std::uint8_t> input, Sink sink) {
  const std::uint8_t* const data = input.data();
  const std::size_t size = input.size();
  std::size_t start = 0;  // the first byte not yet passed on
  auto flush = [&](std::size_t end) {
    if (end > start) sink.write(sink.context, input.subspan(start, end - start));
    start = end;
  };
  auto insert = [&](std::span<const std::uint8_t> piece) { sink.write(sink.context, piece); };

  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t b = data[i];
    switch (state_) {
      case State::kGround:
        i = ground(input, i, start, sink);
        if (i < size) {
          // An ESC.
          ++i;
          state_ = State::kEscape;
          escape_intermediate_ = false;
        }
        continue;
      case State::kSkip:
        flush(i);
        start = i + 1;
        if (b == kEsc) state_ = State::kSkipEsc;
        if (b == kCan || b == kSub) state_ = State::kGround;
        ++i;
        continue;
      case State::kSkipEsc:
        if (b == '\\' || b == kCan || b == kSub) {
          flush(i);
          start = i + 1;
          state_ = State::kGround;
          ++i;
          continue;
        }
        if (b == kEsc) {
          flush(i);
          start = i + 1;
          ++i;
          continue;
        }
        // The ESC that ended the string begins an escape sequence of its own.
        flush(i);
        insert(kEscByte);
        state_ = State::kEscape;
        escape_intermediate_ = false;
        continue;  // this byte again, in the escape
      default:
        break;
    }

    // As libvterm: NUL and DEL are ignored everywhere, CAN and SUB cancel,
    // ESC begins an escape (or ends a string), BEL ends a string, and the
    // other C0 controls are executed without leaving the sequence.
    if (b == 0x00 || b == 0x7F) {
      ++i;
      continue;
    }
    if (b == kCan || b == kSub) {
      state_ = State::kGround;
      osc_text_.clear();
      ++i;
      continue;
    }
    if (b == kEsc) {
      state_ = state_ == State::kString ? State::kStringEsc : State::kEscape;
      escape_intermediate_ = false;
      ++i;
      continue;
    }
    if (b == kBel && state_ == State::kString) {
      const bool dcs = !osc_;
      end_string();
      ++i;
      if (dcs) {
        flush(i);
        return i;
      }
      continue;
    }
    if (b < 0x20) {
      ++i;
      continue;
    }

    switch (state_) {
      case State::kStringEsc:
        if (b == '\\') {
          const bool dcs = !osc_;
          end_string();
          ++i;
          if (dcs) {
            flush(i);
            return i;
          }
          continue;
        }
        // Any other byte ends the string unfinished and is read as an escape's.
        osc_text_.clear();
        state_ = State::kEscape;
        escape_intermediate_ = false;
        continue;
      case State::kEscape:
        if (b == '[') {
          // libvterm gets ESC [ now and the rest of the CSI at its final
          // byte, checked; C0 controls inside it go on at once, as before.
          ++i;
          flush(i);
          state_ = State::kCsiLeader;
          csi_.clear();
          param_ = 0;
          digits_ = 0;
          leaders_ = 0;
          intermediates_ = 0;
          dropping_ = false;
          continue;
        }
        if (b == ']' || b == 'P') {
          state_ = State::kString;
          osc_ = b == ']';
          osc_text_.clear();
        } else if (b >= 0x20 && b <= 0x2F) {
          escape_intermediate_ = true;
        } else if (!escape_intermediate_ && (b == 'X' || b == '^' || b == '_')) {
          flush(i);
          insert(kCanByte);
          start = i + 1;
          state_ = State::kSkip;
        } else if (b >= 0x30 && b <= 0x7E) {
          state_ = State::kGround;
        }
        // Bytes from 0x80 up leave libvterm in its escape state.
        ++i;
        continue;
      case State::kCsiLeader:
      case State::kCsiParams:
      case State::kCsiIntermediate: {
        flush(i);
        start = i + 1;
        ++i;
        if (csi_byte(b)) continue;
        // The final byte (or one that ends the CSI unfinished).
        count_redraw(b);
        const std::string& csi = finished_csi(b);
        sink.write(sink.context, {reinterpret_cast<const std::uint8_t*>(csi.data()), csi.size()});
        state_ = State::kGround;
        if (b == 'c' || b == 'n' || b == 'p') return i;
        continue;
      }
      case State::kString:
        if (osc_ && osc_text_.size() < kOscKept) osc_text_.push_back(static_cast<char>(b));
        ++i;
        continue;
      default:
        ++i;
        continue;
    }
  }
  flush(size);
  return size;
}

}  // namespace quillo::agent
