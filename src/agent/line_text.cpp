#include "src/agent/line_text.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "src/agent/char_width.hpp"

namespace quillo::agent {

namespace {

// A cell is a character (its code point), or one of the kinds below in the
// top byte, which hold none.
constexpr std::uint32_t kKindShift = 24;
constexpr std::uint32_t kCodeMask = 0x001FFFFF;
constexpr std::uint32_t kKindMask = 0x7F000000;
constexpr std::uint32_t kMarked = 0x80000000;       // marks join the character
constexpr std::uint32_t kGap = 1u << kKindShift;      // blank: skipped or erased
constexpr std::uint32_t kTab = 2u << kKindShift;      // a tab's first cell: '\t'
constexpr std::uint32_t kTabRest = 3u << kKindShift;  // the rest of its cells
constexpr std::uint32_t kWideRest = 4u << kKindShift; // a wide character's second
constexpr std::uint32_t kFiller = 5u << kKindShift;   // a row's last cell that a
                                                      // wide character wrapped past

std::uint32_t kind(std::uint32_t cell) { return cell & kKindMask; }
bool is_char(std::uint32_t cell) { return kind(cell) == 0; }

std::size_t base_bytes(std::uint32_t cell) {
  switch (kind(cell)) {
    case 0:
      return utf8_length(cell & kCodeMask);
    case kGap:
    case kTab:
      return 1;
    default:
      return 0;
  }
}

std::size_t marks_bytes(const std::u32string& marks) {
  std::size_t n = 0;
  for (const char32_t m : marks) n += utf8_length(m);
  return n;
}

// The DEC line-drawing set for 0x60..0x7E, as libvterm maps it.
constexpr char32_t kLineDrawing[31] = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2A7D, 0x2A7E, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

constexpr std::uint32_t kMaxParamValue = 65535;
constexpr std::size_t kTabStop = 8;
// A line's cells are given back to the allocator after a line this long.
constexpr std::size_t kKeptCells = 1 << 16;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether the word holds a byte below 0x20 or above 0x7E.
bool has_unprintable(std::uint64_t x) {
  const std::uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;
  const std::uint64_t above = ((x + kOnes * (127 - 0x7E)) | x) & kHighs;
  return (below | above) != 0;
}

}  // namespace

std::expected<LineText, SizeError> LineText::create(int cols) {
  if (auto ok = check_cols(cols); !ok) return std::unexpected(ok.error());
  return LineText(cols);
}

std::expected<void, SizeError> LineText::resize(int cols) {
  if (auto ok = check_cols(cols); !ok) return ok;
  cols_ = static_cast<std::uint32_t>(cols);
  pending_ = false;
  return {};
}

// ------------------------------------------------------------------ parsing

void LineText::feed(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    const std::uint8_t b = *p;
    if (state_ != State::kGround) {
      if (state_ == State::kString) {
        // Nothing inside a string matters but its end.
        while (p < end && *p != 0x1B && *p != 0x07 && *p != 0x18 && *p != 0x1A) ++p;
        if (p == end) break;
        const std::uint8_t s = *p++;
        if (s == 0x1B) state_ = State::kStringEsc;
        else if (s != 0x07 || osc_) state_ = State::kGround;  // BEL ends an OSC only
        continue;
      }
      ++p;
      escape_byte(b);
      continue;
    }
    if (utf8_.open() || b >= 0x80) {
      bool retry;
      const char32_t cp = utf8_.push(b, retry);
      if (!retry) ++p;
      if (cp == Utf8Decoder::kIllFormed) print(kReplacement);
      else if (cp != Utf8Decoder::kNeedMore && cp >= 0xA0) print(cp);  // C1 controls: nothing
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      if (next_ == cur_.cells.size() && !line_drawing()) {
        const std::size_t n = bulk_ascii(p, end);
        if (n != 0) {
          p += n;
          continue;
        }
      }
      print(b);
      ++p;
      continue;
    }
    ++p;
    control(b);
  }
}

// At the line's end: appends the run of printable ASCII from `p` at once, as
// much as the line's bounds allow, and returns its length.
std::size_t LineText::bulk_ascii(const std::uint8_t* p, const std::uint8_t* end) {
  const std::size_t width = cur_.cells.size();
  const std::size_t room = std::min(kMaxLineColumns - width, kMaxLineBytes - cur_.bytes);
  const std::uint8_t* const limit =
      p + std::min<std::size_t>(room, static_cast<std::size_t>(end - p));
  const std::uint8_t* q = p;
  while (limit - q >= 8) {
    std::uint64_t word;
    std::memcpy(&word, q, 8);
    if (has_unprintable(word)) break;
    q += 8;
  }
  while (q < limit && *q >= 0x20 && *q < 0x7F) ++q;
  const std::size_t n = static_cast<std::size_t>(q - p);
  if (n == 0) return 0;
  cur_.cells.resize(width + n);
  std::uint32_t* out = cur_.cells.data() + width;
  for (std::size_t k = 0; k < n; ++k) out[k] = p[k];
  cur_.bytes += n;
  next_ = width + n;
  pending_ = next_ % cols_ == 0;
  last_char_ = p[n - 1];
  passed_to(next_);
  return n;
}

void LineText::control(std::uint8_t byte) {
  switch (byte) {
    case 0x08:
      backspace();
      break;
    case 0x09:
      write_tab();
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      line_feed();
      break;
    case 0x0D:
      carriage_return();
      break;
    case 0x0E:
      shift_out_ = true;
      break;
    case 0x0F:
      shift_out_ = false;
      break;
    case 0x1B:
      state_ = State::kEscape;
      esc_intermediate_ = 0;
      break;
    default:
      // BEL, NUL, CAN, SUB and the rest: nothing.
      break;
  }
}

void LineText::escape_byte(std::uint8_t b) {
  // In every escape state: CAN and SUB cancel, ESC starts again, the other C0
  // controls act at once (as on a terminal) and DEL is ignored.
  if (b == 0x18 || b == 0x1A) {
    state_ = State::kGround;
    return;
  }
  if (b == 0x1B) {
    state_ = State::kEscape;
    esc_intermediate_ = 0;
    return;
  }
  if (state_ == State::kStringEsc) {
    if (b == '\\') {
      state_ = State::kGround;
      return;
    }
    // The string ended unfinished; the ESC begins another escape.
    state_ = State::kEscape;
    esc_intermediate_ = 0;
  }
  if (b < 0x20) {
    control(b);
    return;
  }
  if (b == 0x7F) return;
  switch (state_) {
    case State::kEscape:
      if (b == '[') {
        state_ = State::kCsiEntry;
        param_count_ = 0;
        params_[0] = 0;
        csi_private_ = false;
        csi_intermediate_ = false;
      } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
        state_ = State::kString;
        osc_ = b == ']';
      } else if (b >= 0x20 && b <= 0x2F) {
        esc_intermediate_ = b;
        state_ = State::kEscapeIntermediate;
      } else {
        state_ = State::kGround;
        if (b <= 0x7E) esc_dispatch(b);
      }
      return;
    case State::kEscapeIntermediate:
      if (b >= 0x20 && b <= 0x2F) return;
      state_ = State::kGround;
      if (b <= 0x7E) esc_dispatch(b);
      return;
    default:
      csi_byte(b);
      return;
  }
}

void LineText::csi_byte(std::uint8_t b) {
  if (state_ == State::kCsiEntry) {
    state_ = State::kCsiParam;
    if (b >= 0x3C && b <= 0x3F) {
      csi_private_ = true;
      return;
    }
  }
  if (state_ == State::kCsiParam) {
    if (b >= '0' && b <= '9') {
      if (param_count_ < kMaxParams) {
        std::uint32_t& v = params_[param_count_];
        v = std::min(kMaxParamValue, v * 10 + (b - '0'));
      }
      return;
    }
    if (b == ';' || b == ':') {
      if (param_count_ < kMaxParams) ++param_count_;
      if (param_count_ < kMaxParams) params_[param_count_] = 0;
      return;
    }
    if (b >= 0x3C && b <= 0x3F) {
      state_ = State::kCsiIgnore;
      return;
    }
  }
  if (b >= 0x20 && b <= 0x2F) {
    if (state_ != State::kCsiIgnore) {
      state_ = State::kCsiIntermediate;
      csi_intermediate_ = true;
    }
    return;
  }
  if (b >= 0x40 && b <= 0x7E) {
    const bool act = state_ != State::kCsiIgnore;
    state_ = State::kGround;
    if (act) {
      // The parameter being read when the final byte came counts too.
      if (param_count_ < kMaxParams) ++param_count_;
      if (!csi_private_ && !csi_intermediate_) csi_dispatch(b);
    }
    return;
  }
  // A parameter byte after an intermediate, or a byte from 0x80 up.
  state_ = State::kCsiIgnore;
}

std::uint32_t LineText::param(std::size_t i, std::uint32_t fallback) const {
  if (i >= param_count_ || params_[i] == 0) return fallback;
  return params_[i];
}

void LineText::esc_dispatch(std::uint8_t final_byte) {
  if (esc_intermediate_ == '(' || esc_intermediate_ == ')') {
    (esc_intermediate_ == '(' ? g0_drawing_ : g1_drawing_) = final_byte == '0';
    return;
  }
  if (esc_intermediate_ != 0) return;
  switch (final_byte) {
    case '7':  // DECSC
      saved_line_ = cur_.number;
      saved_cursor_ = cursor();
      break;
    case '8':  // DECRC
      if (saved_line_ == cur_.number) move_to(saved_cursor_);
      else break_line(saved_cursor_ % cols_);
      break;
    case 'D':  // IND
      line_feed();
      break;
    case 'E':  // NEL
      carriage_return();
      line_feed();
      break;
    case 'M':  // RI
      cursor_up(1);
      break;
    case 'c':  // RIS
      break_line(0);
      g0_drawing_ = g1_drawing_ = shift_out_ = false;
      break;
    default:
      break;
  }
}

void LineText::csi_dispatch(std::uint8_t final_byte) {
  const std::size_t n = param(0, 1);
  const std::size_t at = cursor();
  const std::size_t col = at % cols_;
  const std::size_t start = at - col;
  const std::size_t row_end = start + cols_;
  switch (final_byte) {
    case '@':  // ICH
      insert_blanks(n);
      break;
    case 'A':  // CUU
      cursor_up(n);
      break;
    case 'B':  // CUD
    case 'e':  // VPR
      cursor_down(n);
      break;
    case 'C':  // CUF
    case 'a':  // HPR
      move_to(start + std::min<std::size_t>(col + n, cols_ - 1));
      passed_to(next_);
      break;
    case 'D':  // CUB
      back_to(start + (col > n ? col - n : 0));
      break;
    case 'E':  // CNL
      cursor_down(n);
      carriage_return();
      break;
    case 'F':  // CPL
      cursor_up(n);
      carriage_return();
      break;
    case 'G':  // CHA
    case '`':  // HPA
      move_to(start + std::min<std::size_t>(n - 1, cols_ - 1));
      passed_to(next_);
      break;
    case 'H':  // CUP
    case 'f':  // HVP
      if (n == 1) ++redraws_;
      break_line(std::min<std::size_t>(param(1, 1) - 1, cols_ - 1));
      break;
    case 'd':  // VPA
      break_line(col);
      break;
    case 'I':  // CHT
      for (std::size_t i = 0; i < std::min<std::size_t>(n, cols_); ++i) write_tab();
      break;
    case 'Z':  // CBT
      tab_back(n);
      break;
    case 'J':  // ED
      switch (param(0, 0)) {
        case 0:
          erase(at, cur_.cells.size());
          for (Line& line : below_) clear(line);
          break;
        case 1:
          erase(0, at + 1);
          for (Line& line : above_) clear(line);
          break;
        default:
          if (param(0, 0) == 2) ++redraws_;
          break_line(col);
          break;
      }
      break;
    case 'K':  // EL
      switch (param(0, 0)) {
        case 0:
          erase(at, row_end);
          break;
        case 1:
          erase(start, at + 1);
          break;
        default:
          erase(start, row_end);
          break;
      }
      break;
    case 'L':  // IL
    case 'M':  // DL
    case 'r':  // DECSTBM
      break_line(0);
      break;
    case 'S':  // SU
    case 'T':  // SD
      break_line(col);
      break;
    case 'P':  // DCH
      delete_chars(n);
      break;
    case 'X':  // ECH
      erase(at, std::min(at + n, row_end));
      break;
    case 'b':  // REP
      repeat(n);
      break;
    case 's':  // SCOSC
      saved_line_ = cur_.number;
      saved_cursor_ = at;
      break;
    case 'u':  // SCORC
      if (saved_line_ == cur_.number) move_to(saved_cursor_);
      else break_line(saved_cursor_ % cols_);
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------------ cursor

// The current line's last row: where its text or the cursor reaches, or the
// rows it took when the cursor last left it.
std::size_t LineText::last_row() const {
  const std::size_t width = cur_.cells.size();
  std::size_t row = width == 0 ? 0 : (width - 1) / cols_;
  if (cur_.height > 0) row = std::max(row, cur_.height - 1);
  return std::max(row, cursor() / cols_);
}

void LineText::move_to(std::size_t cell) {
  next_ = cell;
  pending_ = false;
}

void LineText::backspace() {
  const std::size_t at = cursor();
  back_to(at % cols_ > 0 ? at - 1 : at);
}

void LineText::carriage_return() { move_to(row_start()); }

void LineText::line_feed() {
  const std::size_t at = cursor();
  if (at / cols_ < last_row()) {
    move_to(at + cols_);
  } else if (!below_.empty()) {
    go_down(1, at % cols_);
  } else {
    end_line();
  }
}

void LineText::cursor_up(std::size_t n) {
  const std::size_t at = cursor();
  const std::size_t row = at / cols_;
  if (n <= row) {
    move_to(at - n * cols_);
  } else if (!go_up(n - row, at % cols_)) {
    break_line(at % cols_);
  }
}

void LineText::cursor_down(std::size_t n) {
  const std::size_t at = cursor();
  const std::size_t row = at / cols_;
  if (row + n <= last_row()) {
    move_to(at + n * cols_);
  } else if (!below_.empty()) {
    go_down(row + n - last_row(), at % cols_);
  } else {
    // Below everything: a new line, the cursor keeping its column.
    end_line();
    next_ = at % cols_;
  }
}

// Leaves the current line for one above it in the window, `rows_up` rows above
// its first; false if the window does not reach that far.
bool LineText::go_up(std::size_t rows_up, std::size_t col) {
  std::size_t k = above_.size();
  std::size_t up = rows_up;
  while (k > 0 && up > above_[k - 1].height) up -= above_[k - 1].height, --k;
  if (k == 0) return false;
  cur_.height = last_row() + 1;
  below_.push_front(std::move(cur_));
  while (above_.size() > k) {
    below_.push_front(std::move(above_.back()));
    above_.pop_back();
  }
  cur_ = std::move(above_.back());
  above_.pop_back();
  move_to((cur_.height - up) * cols_ + col);
  bound_window();
  return true;
}

// Leaves the current line for the ones below it, `rows_down` rows below its
// last; past the lowest, a new line.
void LineText::go_down(std::size_t rows_down, std::size_t col) {
  cur_.height = last_row() + 1;
  while (!below_.empty()) {
    above_.push_back(std::move(cur_));
    cur_ = std::move(below_.front());
    below_.pop_front();
    const std::size_t rows = std::max<std::size_t>(cur_.height, 1);
    if (rows_down <= rows) {
      move_to((rows_down - 1) * cols_ + col);
      bound_window();
      return;
    }
    rows_down -= rows;
  }
  end_line();
  next_ = col;
}

void LineText::tab_back(std::size_t n) {
  const std::size_t at = cursor();
  std::size_t col = at % cols_;
  for (std::size_t i = 0; i < n && col > 0; ++i) col = (col - 1) / kTabStop * kTabStop;
  move_to(at - at % cols_ + col);
}

// ------------------------------------------------------------------ writing

bool LineText::fits(std::size_t width, std::size_t added_bytes) const {
  return width <= kMaxLineColumns && cur_.bytes + added_bytes <= kMaxLineBytes;
}

void LineText::print(char32_t ch) {
  if (ch >= 0x60 && ch <= 0x7E && line_drawing()) ch = kLineDrawing[ch - 0x60];
  const int width = ch < 0x300 ? 1 : char_width(ch);
  if (width == 0) {
    attach_mark(ch);
    return;
  }
  write_char(ch, width);
  last_char_ = ch;
}

void LineText::write_char(char32_t ch, int width) {
  if (cols_ < 2) width = 1;
  std::size_t at = next_;
  const bool wraps = width == 2 && at % cols_ == cols_ - 1;
  const std::size_t last = at + (wraps ? 1 : 0) + static_cast<std::size_t>(width);
  const std::size_t size = cur_.cells.size();
  // Appending adds the blanks before it; an overwrite may also turn the rest
  // of a tab or a wide character into blanks (8 bytes at most).
  const std::size_t added = utf8_length(ch) + (at >= size ? at - size : 8);
  if (!fits(std::max(size, last), added)) {
    end_line();
    at = 0;
  } else if (wraps) {
    // The row's last cell stays as it was (nothing, at the line's end).
    if (at >= size) put(at, kFiller);
    ++at;
  }
  put(at, ch);
  if (width == 2) put(at + 1, kWideRest);
  next_ = at + static_cast<std::size_t>(width);
  pending_ = next_ % cols_ == 0;
  passed_to(next_);
  trim();  // the other half of a wide character overwritten at the end
}

void LineText::write_tab() {
  std::size_t at = cursor();
  std::size_t col = at % cols_;
  std::size_t stop = std::min<std::size_t>((col / kTabStop + 1) * kTabStop, cols_ - 1);
  if (stop <= col) return;  // at the row's last column: no move, a wrap still pending
  if (at < cur_.cells.size()) {
    // Inside the text a tab only moves the cursor.
    move_to(at - col + stop);
    passed_to(next_);
    return;
  }
  if (!fits(at - col + stop, at - cur_.cells.size() + 1)) {
    end_line();
    at = col = 0;
    stop = std::min<std::size_t>(kTabStop, cols_ - 1);
    if (stop == 0) return;
  }
  const std::size_t target = at - col + stop;
  grow_to(at);
  put(at, kTab);
  for (std::size_t i = at + 1; i < target; ++i) put(i, kTabRest);
  move_to(target);
  passed_to(target);
}

void LineText::attach_mark(char32_t mark) {
  const std::size_t at = next_;
  std::size_t base = at == 0 ? 0 : at - 1;
  if (base < cur_.cells.size() && kind(cur_.cells[base]) == kWideRest && base > 0) --base;
  if (at == 0 || base >= cur_.cells.size() || !is_char(cur_.cells[base]) ||
      !fits(cur_.cells.size(), utf8_length(mark))) {
    // Nothing to join: the mark stands alone.
    write_char(mark, 1);
    return;
  }
  cur_.marks[base].push_back(mark);
  cur_.cells[base] |= kMarked;
  cur_.bytes += utf8_length(mark);
  if (base < cur_.taken) cur_.restart = true;
}

void LineText::repeat(std::size_t n) {
  if (last_char_ == 0) return;
  const std::size_t at = cursor();
  const std::size_t room = cols_ - at % cols_;
  for (std::size_t i = 0; i < std::min(n, room); ++i) print(last_char_);
}

void LineText::erase(std::size_t from, std::size_t to) {
  to = std::min(to, cur_.cells.size());
  for (std::size_t i = from; i < to; ++i) put(i, kGap);
  trim();
}

void LineText::delete_chars(std::size_t n) {
  const std::size_t at = cursor();
  const std::size_t row_end = at - at % cols_ + cols_;
  const std::size_t size = cur_.cells.size();
  if (at >= size) return;
  n = std::min(n, row_end - at);
  const std::size_t end = std::min(row_end, size);
  std::vector<Moved> row = lift(at, end);
  const std::size_t gone = std::min(n, row.size());
  row.erase(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(gone));
  // The row closes up; blanks fill its end where the line goes on below.
  row.resize(end - at, Moved{kGap, {}});
  lay(at, row);
  trim();
}

void LineText::insert_blanks(std::size_t n) {
  const std::size_t at = cursor();
  const std::size_t row_end = at - at % cols_ + cols_;
  const std::size_t size = cur_.cells.size();
  if (at >= size) return;
  n = std::min(n, row_end - at);
  const std::size_t end = std::min(row_end, size + n);
  std::vector<Moved> row = lift(at, std::min(row_end, size));
  row.insert(row.begin(), n, Moved{kGap, {}});
  // What passes the row's end is lost, as on the terminal.
  row.resize(end - at, Moved{kGap, {}});
  grow_to(end);
  lay(at, row);
  trim();
}

// ------------------------------------------------------------------ cells

std::size_t LineText::cell_bytes(std::size_t i) const {
  const std::uint32_t cell = cur_.cells[i];
  std::size_t n = base_bytes(cell);
  if (cell & kMarked) n += marks_bytes(cur_.marks.at(i));
  return n;
}

// Sets cell `i` (within the line) to `cell`, which holds no marks.
void LineText::set_cell(std::size_t i, std::uint32_t cell) {
  const std::uint32_t old = cur_.cells[i];
  if (old == cell) return;
  cur_.bytes -= base_bytes(old);
  if (old & kMarked) {
    auto it = cur_.marks.find(i);
    cur_.bytes -= marks_bytes(it->second);
    cur_.marks.erase(it);
  }
  cur_.bytes += base_bytes(cell);
  cur_.cells[i] = cell;
  if (i < cur_.taken) cur_.restart = true;
}

// Breaks up the tab or the wide character that cell `i` is part of: its other
// cells become blanks.
void LineText::unlink(std::size_t i) {
  const std::uint32_t k = kind(cur_.cells[i]);
  const std::size_t size = cur_.cells.size();
  if (k == kTab || k == kTabRest) {
    std::size_t head = i;
    while (head > 0 && kind(cur_.cells[head]) == kTabRest) --head;
    for (std::size_t j = head; j < size && (j == head || kind(cur_.cells[j]) == kTabRest); ++j) {
      if (j != i) set_cell(j, kGap);
    }
  } else if (k == kWideRest) {
    if (i > 0) set_cell(i - 1, kGap);
  } else if (k == 0 && i + 1 < size && kind(cur_.cells[i + 1]) == kWideRest) {
    set_cell(i + 1, kGap);
  }
}

void LineText::put(std::size_t i, std::uint32_t cell) {
  if (i >= cur_.cells.size()) grow_to(i + 1);
  if (cur_.cells[i] == cell) return;
  unlink(i);
  set_cell(i, cell);
}

void LineText::grow_to(std::size_t width) {
  if (width <= cur_.cells.size()) return;
  cur_.bytes += width - cur_.cells.size();
  cur_.cells.resize(width, kGap);
}

// Blanks and fillers at the line's end are not text.
void LineText::trim() {
  while (!cur_.cells.empty() && (cur_.cells.back() == kGap || cur_.cells.back() == kFiller)) {
    cur_.bytes -= base_bytes(cur_.cells.back());
    if (cur_.cells.size() <= cur_.taken) cur_.restart = true;
    cur_.cells.pop_back();
  }
}

// Takes cells [from, to) out of the line for a shift, each with its marks.
// Wide characters cut by the ends, and tabs inside, become blanks first:
// moved, a tab would no longer be what was written.
std::vector<LineText::Moved> LineText::lift(std::size_t from, std::size_t to) {
  for (const std::size_t edge : {from, to}) {
    if (edge < cur_.cells.size() && kind(cur_.cells[edge]) == kWideRest) {
      unlink(edge);
      set_cell(edge, kGap);
    }
  }
  for (std::size_t i = from; i < to; ++i) {
    if (kind(cur_.cells[i]) == kTab || kind(cur_.cells[i]) == kTabRest) {
      unlink(i);
      set_cell(i, kGap);
    }
  }
  std::vector<Moved> moved;
  moved.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    Moved m{cur_.cells[i] & ~kMarked, {}};
    if (cur_.cells[i] & kMarked) m.marks = cur_.marks.at(i);
    moved.push_back(std::move(m));
  }
  return moved;
}

// Puts `cells` back from `at` on, marks and all; half a wide character left
// at either end (the rest shifted out of the row) is a blank.
void LineText::lay(std::size_t at, std::vector<Moved>& cells) {
  if (!cells.empty() && cells.front().cell == kWideRest) cells.front() = Moved{kGap, {}};
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const bool head = is_char(cells[i].cell);
    const bool rest_follows = i + 1 < cells.size() && cells[i + 1].cell == kWideRest;
    if (head && !rest_follows && i + 1 == cells.size() && cols_ >= 2 &&
        char_width(cells[i].cell) == 2) {
      cells[i] = Moved{kGap, {}};
    }
  }
  for (std::size_t i = 0; i < cells.size(); ++i) set_cell(at + i, cells[i].cell);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].marks.empty()) continue;
    cur_.cells[at + i] |= kMarked;
    cur_.bytes += marks_bytes(cells[i].marks);
    cur_.marks[at + i] = std::move(cells[i].marks);
    if (at + i < cur_.taken) cur_.restart = true;
  }
}

// ------------------------------------------------------------------ text

void LineText::append_text(const Line& line, std::size_t from, std::size_t to) {
  const std::uint32_t* cells = line.cells.data();
  std::size_t i = from;
  while (i < to) {
    // Plain ASCII cells, narrowed in bulk.
    std::size_t j = i;
    while (j < to && cells[j] < 0x80) ++j;
    if (j > i) {
      const std::size_t old = out_.size();
      out_.resize(old + (j - i));
      char* dst = out_.data() + old;
      for (std::size_t k = i; k < j; ++k) *dst++ = static_cast<char>(cells[k]);
      i = j;
      continue;
    }
    const std::uint32_t cell = cells[i];
    switch (kind(cell)) {
      case 0:
        append_utf8(out_, cell & kCodeMask);
        if (cell & kMarked) {
          for (const char32_t m : line.marks.at(i)) append_utf8(out_, m);
        }
        break;
      case kGap:
        out_.push_back(' ');
        break;
      case kTab:
        out_.push_back('\t');
        break;
      default:
        break;
    }
    ++i;
  }
}

// Where a line's text ends: blanks at its end that a backspace (or CUB) went
// back over, and that nothing was written on or moved past since, are not
// text (a space written then backed over, as `" \b"` and a terminal's erase
// do, leaves nothing); other blanks the program wrote are.
std::size_t LineText::text_end(const Line& line) {
  std::size_t end = line.cells.size();
  while (end > line.backed_to && (line.cells[end - 1] == kGap || line.cells[end - 1] == ' ')) --end;
  return end;
}

void LineText::back_to(std::size_t cell) {
  move_to(cell);
  cur_.backed_to = std::min(cur_.backed_to, cell);
}

void LineText::passed_to(std::size_t end) {
  // What the cursor wrote or went past again is text; blanks after it stay
  // backed over.
  if (cur_.backed_to != kNowhere && end > cur_.backed_to) cur_.backed_to = end;
}

// Empties a line of the window other than the current one (ED 0 and 1).
void LineText::clear(Line& line) {
  if (line.taken > 0) line.restart = true;
  line.cells.clear();
  line.marks.clear();
  line.bytes = 0;
  line.backed_to = kNowhere;
}

// Puts in the text (or with `dry`, counts) what of `line` is not there yet.
// The text ends in at most one line without its line end, `open`: new text
// of that line goes on after it; any other line that shows (again) starts
// after a line end.
std::size_t LineText::show(Line& line, std::uint64_t& open, bool dry) {
  const std::size_t end = text_end(line);
  // The blanks past the end are a byte each.
  const std::size_t bytes = line.bytes - (line.cells.size() - end);
  std::size_t added;
  std::size_t from = 0;
  if (line.shown && open == line.number) {
    if (line.restart) {
      if (end == 0) return 0;  // nothing to show again yet
      added = 1 + bytes;
      if (!dry) out_.push_back('\n');
    } else if (end > line.taken) {
      added = bytes - line.taken_bytes;
      from = line.taken;
    } else {
      return 0;
    }
  } else {
    // Not shown yet, or shown with its line end: only a change shows it again.
    if (end == 0 || (line.shown && !line.restart && end <= line.taken)) return 0;
    added = bytes + (open != kNoLine ? 1 : 0);
    if (!dry && open != kNoLine) out_.push_back('\n');
  }
  open = line.number;
  if (dry) return added;
  append_text(line, from, end);
  line.shown = true;
  line.restart = false;
  line.taken = end;
  line.taken_bytes = bytes;
  return added;
}

// show(), then the line's end: for a line that ends (LF went past it, or it
// leaves the window). A line with nothing in it that never showed is an
// empty line if `empty_is_a_line`, else nothing.
std::size_t LineText::close(Line& line, std::uint64_t& open, bool dry, bool empty_is_a_line) {
  std::size_t added = show(line, open, dry);
  if (open == line.number) {
    added += 1;
    open = kNoLine;
    if (!dry) out_.push_back('\n');
  } else if (!line.shown && empty_is_a_line) {
    const bool separate = open != kNoLine;
    added += (separate ? 1 : 0) + 1;
    open = kNoLine;
    if (!dry) {
      out_.append(separate ? "\n\n" : "\n");
      line.shown = true;
    }
  }
  return added;
}

// Everything in the window, in order: the lines above the cursor's and
// between it and the lowest have their ends; the lowest goes on.
std::size_t LineText::show_window(bool dry) {
  std::uint64_t open = open_;
  std::size_t added = 0;
  for (Line& line : above_) added += close(line, open, dry, true);
  if (below_.empty()) {
    added += show(cur_, open, dry);
  } else {
    added += close(cur_, open, dry, true);
    for (std::size_t i = 0; i + 1 < below_.size(); ++i) added += close(below_[i], open, dry, true);
    added += show(below_.back(), open, dry);
  }
  if (!dry) open_ = open;
  return added;
}

LineText::Line LineText::fresh_line() {
  Line line;
  line.number = next_number_++;
  // The cells of a line that left the window, so that a stream of short
  // lines does not allocate for each.
  line.cells = std::move(spare_cells_);
  line.cells.clear();
  spare_cells_ = {};
  return line;
}

void LineText::retire(Line& line) {
  if (line.cells.capacity() <= kKeptCells && line.cells.capacity() > spare_cells_.capacity()) {
    spare_cells_ = std::move(line.cells);
  }
}

// The cursor's line is done (LF on its last row, or a bound): it joins the
// lines above, and the cursor goes to a new one at column 0. The window keeps
// kHeldLines lines above and kMaxHeldCells cells in all; what leaves it has
// its text and end put out.
void LineText::end_line() {
  cur_.height = last_row() + 1;
  above_.push_back(std::move(cur_));
  cur_ = fresh_line();
  next_ = 0;
  pending_ = false;
  bound_window();
}

// Keeps the window to kHeldLines lines above the cursor's and kMaxHeldCells
// cells in the lines other than the cursor's (which change only while the
// cursor is in them, so this is looked at whenever it leaves one): the
// oldest leave first, their text and ends put out; past that, the lines
// below the cursor's too (the cursor's line then has its end out, and shows
// again if it changes).
void LineText::bound_window() {
  std::size_t cells = 0;
  for (const Line& line : above_) cells += line.cells.size();
  for (const Line& line : below_) cells += line.cells.size();
  while (!above_.empty() && (above_.size() > kHeldLines || cells > kMaxHeldCells)) {
    cells -= above_.front().cells.size();
    close(above_.front(), open_, false, true);
    retire(above_.front());
    above_.pop_front();
  }
  if (cells > kMaxHeldCells) {
    close(cur_, open_, false, true);
    for (std::size_t i = 0; i < below_.size(); ++i) {
      close(below_[i], open_, false, i + 1 < below_.size());
    }
    below_.clear();
  }
}

// The cursor leaves the window (CUP, ED 2, scrolling ...): every line in it
// is put out and ends, the lowest only if it shows something; the cursor goes
// to a new line at `col`.
void LineText::break_line(std::size_t col) {
  for (Line& line : above_) close(line, open_, false, true);
  if (below_.empty()) {
    close(cur_, open_, false, false);
  } else {
    close(cur_, open_, false, true);
    for (std::size_t i = 0; i + 1 < below_.size(); ++i) close(below_[i], open_, false, true);
    close(below_.back(), open_, false, false);
  }
  retire(cur_);
  above_.clear();
  below_.clear();
  cur_ = fresh_line();
  next_ = col;
  pending_ = false;
}

std::string LineText::take() {
  show_window(false);
  return std::exchange(out_, {});
}

std::size_t LineText::pending_bytes() const {
  // A dry run changes nothing but takes the same path.
  return out_.size() + const_cast<LineText*>(this)->show_window(true);
}

}  // namespace quillo::agent
