#include "src/agent/screen.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "src/agent/utf8.hpp"

// libvterm's archive refers to glibc's `stderr` with a relocation that a shared
// object cannot hold; CMakeLists.txt links a copy that names this variable
// instead (hidden, so that the reference resolves inside the extension).
// libvterm writes there only from vterm_check_version(), which quillo never
// calls.
extern "C" __attribute__((visibility("hidden"))) std::FILE* quillo_libvterm_stderr;
std::FILE* quillo_libvterm_stderr = stderr;

namespace quillo::agent {

namespace {

// A character libvterm holds in a cell, as UTF-8; anything that is not a
// Unicode scalar value (its decoder lets surrogates through) shows as U+FFFD.
void append_char(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  append_utf8(out, cp);
}

// The cell continues the wide character to its left.
bool continuation(const VTermScreenCell& cell) {
  return cell.chars[0] == static_cast<std::uint32_t>(-1);
}

void append_cell(std::string& out, const VTermScreenCell& cell) {
  if (cell.chars[0] == 0) {
    out.push_back(' ');
    return;
  }
  if (cell.chars[0] < 0x80 && cell.chars[1] == 0) {
    out.push_back(static_cast<char>(cell.chars[0]));
    return;
  }
  for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k) {
    append_char(out, cell.chars[k]);
  }
}

// One row of cells as text, without trailing blanks.
template <class CellAt>
std::string row_text(int cols, CellAt cell_at) {
  std::string text;
  for (int col = 0; col < cols; ++col) {
    const VTermScreenCell& cell = cell_at(col);
    if (!continuation(cell)) append_cell(text, cell);
  }
  const auto end = text.find_last_not_of(' ');
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

Colour colour_of(const VTermColor& c, bool background) {
  Colour out;
  if (background ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) return out;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.kind = Colour::Kind::kIndexed;
    out.index = c.indexed.idx;
  } else {
    out.kind = Colour::Kind::kRgb;
    out.red = c.rgb.red;
    out.green = c.rgb.green;
    out.blue = c.rgb.blue;
  }
  return out;
}

Style style_of(const VTermScreenCell& cell) {
  Style style;
  style.fg = colour_of(cell.fg, false);
  style.bg = colour_of(cell.bg, true);
  style.bold = cell.attrs.bold != 0;
  style.italic = cell.attrs.italic != 0;
  style.underline = cell.attrs.underline != 0;
  style.reverse = cell.attrs.reverse != 0;
  return style;
}

}  // namespace

struct ScreenEvents {
  static Screen& of(void* user) { return *static_cast<Screen*>(user); }

  static void output(const char* bytes, std::size_t len, void* user) {
    of(user).output_->append(bytes, len);
  }

  static int damage(VTermRect, void* user) {
    of(user).changed_ = true;
    return 1;
  }

  static int movecursor(VTermPos, VTermPos, int, void* user) {
    of(user).changed_ = true;
    return 1;
  }

  static int settermprop(VTermProp prop, VTermValue* value, void* user) {
    Screen& s = of(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        s.cursor_visible_ = value->boolean != 0;
        s.changed_ = true;
        break;
      case VTERM_PROP_ALTSCREEN:
        s.alternate_ = value->boolean != 0;
        s.changed_ = true;
        break;
      default:
        // The title comes from the guard, which keeps all of it.
        break;
    }
    return 1;
  }

  static int pushline(int cols, const VTermScreenCell* cells, void* user) {
    Screen& s = of(user);
    s.redraws_at_push_ = s.guard_.redraws();
    if (s.scrollback_limit_ == 0) return 1;
    std::string line =
        row_text(cols, [cells](int col) -> const VTermScreenCell& { return cells[col]; });
    const std::size_t cost = line.size() + Screen::kLineOverheadBytes;
    while (!s.scrollback_.empty() && (s.scrollback_.size() == s.scrollback_limit_ ||
                                      s.scrollback_bytes_ + cost > Screen::kMaxScrollbackBytes)) {
      s.scrollback_bytes_ -= s.scrollback_.front().size() + Screen::kLineOverheadBytes;
      s.scrollback_.pop_front();
    }
    s.scrollback_bytes_ += cost;
    s.scrollback_.push_back(std::move(line));
    s.changed_ = true;
    return 1;
  }

  // libvterm decodes text into an array on the stack as long as the rest of
  // what it was given: kVtermPieceBytes at a time keeps that at 16 KiB.
  static constexpr std::size_t kVtermPieceBytes = 4096;

  static void pass(void* context, std::span<const std::uint8_t> piece) {
    auto* vt = static_cast<VTerm*>(context);
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kVtermPieceBytes);
      vterm_input_write(vt, reinterpret_cast<const char*>(piece.data()), n);
      piece = piece.subspan(n);
    }
  }
};

namespace {

const VTermScreenCallbacks kCallbacks = {
    .damage = ScreenEvents::damage,
    .moverect = nullptr,
    .movecursor = ScreenEvents::movecursor,
    .settermprop = ScreenEvents::settermprop,
    .bell = nullptr,
    .resize = nullptr,
    .sb_pushline = ScreenEvents::pushline,
    .sb_popline = nullptr,
};

}  // namespace

std::expected<std::unique_ptr<Screen>, SizeError> Screen::create(int rows, int cols,
                                                                 int scrollback_lines) {
  if (auto ok = check_rows(rows); !ok) return std::unexpected(ok.error());
  if (auto ok = check_cols(cols); !ok) return std::unexpected(ok.error());
  if (auto ok = check_scrollback(scrollback_lines); !ok) return std::unexpected(ok.error());
  VTerm* vt = vterm_new(rows, cols);
  return std::unique_ptr<Screen>(new Screen(vt, rows, cols, scrollback_lines));
}

Screen::Screen(VTerm* vt, int rows, int cols, int scrollback_lines)
    : vt_(vt),
      screen_(vterm_obtain_screen(vt)),
      state_(vterm_obtain_state(vt)),
      rows_(rows),
      cols_(cols),
      scrollback_limit_(static_cast<std::size_t>(scrollback_lines)) {
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, ScreenEvents::output, this);
  vterm_screen_set_callbacks(screen_, &kCallbacks, this);
  // Damage is gathered over a feed and reported once at its end.
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
  guard_.set_repeat_limit(static_cast<std::uint64_t>(cols));
  changed_ = false;
}

Screen::~Screen() { vterm_free(vt_); }

std::size_t Screen::feed(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && replies_.size() < kMaxReplyBytes) {
    taken += guard_.pass(bytes.subspan(taken), {ScreenEvents::pass, vt_});
  }
  vterm_screen_flush_damage(screen_);
  if (guard_.take_title_change()) changed_ = true;
  if (changed_) {
    ++changes_;
    changed_ = false;
  }
  return taken;
}

std::expected<void, SizeError> Screen::resize(int rows, int cols) {
  if (auto ok = check_rows(rows); !ok) return ok;
  if (auto ok = check_cols(cols); !ok) return ok;
  if (rows == rows_ && cols == cols_) return {};
  vterm_set_size(vt_, rows, cols);
  // libvterm 0.1.4 keeps the scrolling margins (DECSTBM's top, DECSLRM's
  // left) and the saved cursor of the old size, and may leave the cursor
  // itself above the first row when it pushes rows to the scrollback; it
  // then writes outside its rows. So a resize ends an escape sequence cut by
  // it (CAN), resets the margins, puts the cursor back within the screen
  // (CUP) and saves it there (DECSC): the saved cursor is the cursor.
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  pos.row = std::clamp(pos.row, 0, rows - 1);
  pos.col = std::clamp(pos.col, 0, cols - 1);
  char after[48];
  const int n = std::snprintf(after, sizeof after, "\x18\x1b[r\x1b[s\x1b[%d;%dH\x1b" "7",
                              pos.row + 1, pos.col + 1);
  guard_.cancel();
  guard_.set_repeat_limit(static_cast<std::uint64_t>(cols));
  vterm_input_write(vt_, after, static_cast<std::size_t>(n));
  vterm_screen_flush_damage(screen_);
  rows_ = rows;
  cols_ = cols;
  ++changes_;
  changed_ = false;
  return {};
}

ScreenSnapshot Screen::snapshot(std::size_t scrollback_lines) const {
  ScreenSnapshot snap;
  snap.rows = rows_;
  snap.cols = cols_;
  snap.lines.reserve(static_cast<std::size_t>(rows_));
  VTermScreenCell cell;
  for (int row = 0; row < rows_; ++row) {
    snap.lines.push_back(row_text(cols_, [&](int col) -> const VTermScreenCell& {
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      return cell;
    }));
  }
  const std::size_t count = std::min(scrollback_lines, scrollback_.size());
  snap.scrollback.assign(scrollback_.end() - static_cast<std::ptrdiff_t>(count), scrollback_.end());
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  snap.cursor_row = pos.row;
  snap.cursor_col = pos.col;
  snap.cursor_visible = cursor_visible_;
  snap.alternate_screen = alternate_;
  snap.title = guard_.title();
  return snap;
}

std::vector<std::vector<StyledRun>> Screen::styled() const {
  std::vector<std::vector<StyledRun>> rows(static_cast<std::size_t>(rows_));
  std::vector<VTermScreenCell> cells(static_cast<std::size_t>(cols_));
  for (int row = 0; row < rows_; ++row) {
    // Up to the last cell that shows something: a character, or a background.
    int end = 0;
    for (int col = 0; col < cols_; ++col) {
      VTermScreenCell& cell = cells[static_cast<std::size_t>(col)];
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      if (continuation(cell)) continue;
      const bool blank = cell.chars[0] == 0 || cell.chars[0] == ' ';
      if (!blank || !VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) || cell.attrs.reverse) {
        end = col + cell.width;
      }
    }
    std::vector<StyledRun>& runs = rows[static_cast<std::size_t>(row)];
    for (int col = 0; col < end; ++col) {
      const VTermScreenCell& cell = cells[static_cast<std::size_t>(col)];
      if (continuation(cell)) continue;
      const Style style = style_of(cell);
      if (runs.empty() || !(runs.back().style == style)) runs.push_back({col, 0, {}, style});
      append_cell(runs.back().text, cell);
      runs.back().width += cell.width;
    }
  }
  return rows;
}

std::string Screen::take_replies() { return std::exchange(replies_, {}); }

std::string Screen::keyboard(void (*emit)(VTerm* vt, const void* arg), const void* arg) {
  std::string keys;
  output_ = &keys;
  emit(vt_, arg);
  output_ = &replies_;
  return keys;
}

KeyModes Screen::key_modes() {
  // libvterm keeps these modes to itself; what its keyboard functions send
  // under them tells them apart.
  KeyModes modes;
  const std::string up = keyboard(
      [](VTerm* vt, const void*) { vterm_keyboard_key(vt, VTERM_KEY_UP, VTERM_MOD_NONE); },
      nullptr);
  modes.application_cursor = up.find('[') == std::string::npos;
  const std::string paste =
      keyboard([](VTerm* vt, const void*) { vterm_keyboard_start_paste(vt); }, nullptr);
  modes.bracketed_paste = !paste.empty();
  const std::string keypad = keyboard(
      [](VTerm* vt, const void*) { vterm_keyboard_key(vt, VTERM_KEY_KP_0, VTERM_MOD_NONE); },
      nullptr);
  modes.application_keypad = keypad != "0";
  return modes;
}

}  // namespace quillo::agent
