#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/agent/terminal_size.hpp"
#include "src/agent/vterm_guard.hpp"

struct VTerm;
struct VTermScreen;
struct VTermState;

namespace quillo::agent {

// One colour of a cell: the terminal's default, an index into the 256-colour
// palette (0-15 being the classic sixteen), or 24-bit RGB.
struct Colour {
  enum class Kind : std::uint8_t { kDefault, kIndexed, kRgb };
  Kind kind = Kind::kDefault;
  std::uint8_t index = 0;
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Colour&) const = default;
};

struct Style {
  Colour fg, bg;
  bool bold = false, italic = false, underline = false, reverse = false;
  bool operator==(const Style&) const = default;
};

// Cells of one row side by side with the same style: `width` columns from
// column `col`, showing `text` (a wide character once, in two columns).
struct StyledRun {
  int col = 0;
  int width = 0;
  std::string text;
  Style style;
};

// The screen as it stands. Rows are UTF-8 text without trailing blanks; the
// cursor counts from 0.
struct ScreenSnapshot {
  std::vector<std::string> lines;
  // The most recent lines that scrolled off the top of the main screen, oldest
  // first, as many as were asked for and kept.
  std::vector<std::string> scrollback;
  int cursor_row = 0;
  int cursor_col = 0;
  bool cursor_visible = true;
  int rows = 0;
  int cols = 0;
  bool alternate_screen = false;
  std::string title;
};

// The modes a program sets that change what its keys must send.
struct KeyModes {
  bool application_cursor = false;  // DECCKM: arrows as ESC O A, not ESC [ A
  bool bracketed_paste = false;     // mode 2004: pastes between ESC [200~ and ESC [201~
  bool application_keypad = false;  // DECKPAM: the keypad sends ESC O p ...
};

// A terminal emulator over libvterm, fed the program's output in order and
// always current: the main and alternate screens, the cursor, the title, a
// bounded scrollback, and the answers the terminal owes the program. UTF-8
// throughout. Not thread-safe: its owner serialises calls.
//
// Bounds:
//  - the scrollback: as many lines as asked for (kScrollbackLines for a
//    session, at most kMaxScrollbackLines), and never more than
//    kMaxScrollbackBytes of text (counting kLineOverheadBytes more a line):
//    the oldest go first. A session's screen (80x24, 144 KB of cells and
//    state) with its scrollback full stays under 1 MiB whatever the lines
//    hold; the tests measure it.

//  - kMaxReplyBytes of answers waiting for take_replies(): feed() takes no
//    input while they reach it, and stops right after the query that made
//    them reach it, so that at most one answer (under 100 bytes) lies beyond
//    it. Nothing is dropped: the caller writes the answers back to the
//    program, takes them, and feeds the rest.
//  - the title: VtermGuard::kMaxTitleBytes.
class Screen {
 public:
  static constexpr int kScrollbackLines = 1000;
  static constexpr std::size_t kMaxScrollbackBytes = 512 * 1024;
  static constexpr std::size_t kLineOverheadBytes = 32;
  static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

  static std::expected<std::unique_ptr<Screen>, SizeError> create(
      int rows, int cols, int scrollback_lines = kScrollbackLines);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Takes the program's output and returns how many bytes it took: all of
  // them unless kMaxReplyBytes of answers wait (see above).
  std::size_t feed(std::span<const std::uint8_t> bytes);

  // A new size; the rows are not reflowed. Lines pushed off the top on
  // shrinking go to the scrollback (main screen only). The scrolling margins
  // go back to the whole screen; the cursor stays where libvterm puts it,
  // within the new size, and becomes the saved cursor too; an escape
  // sequence that a resize falls inside is dropped.
  std::expected<void, SizeError> resize(int rows, int cols);

  ScreenSnapshot snapshot(std::size_t scrollback_lines = 0) const;

  // Each row as runs of equally styled cells, up to the last cell that shows
  // something (a character, or a background colour or reverse video).
  std::vector<std::vector<StyledRun>> styled() const;

  // Bumped once by every feed (or resize) that changed anything the snapshot
  // shows.
  std::uint64_t change_count() const { return changes_; }
  // Whether the program is on the alternate screen now.
  bool alternate_screen() const { return alternate_; }
  // Whether the main screen shows what a program drew anew there (it sent
  // the cursor to the first row or erased the whole screen, as top and
  // `clear` do) with no line scrolled off the top since: a screen, not lines.
  bool redraw_shown() const { return !alternate_ && guard_.redraws() > redraws_at_push_; }

  // The terminal's answers to the program's queries (device attributes,
  // cursor position reports ...), in order, since the last call.
  std::string take_replies();
  std::size_t pending_reply_bytes() const { return replies_.size(); }

  KeyModes key_modes();

  // Runs `emit` on the emulator and returns the bytes libvterm sent for it
  // (a key press, paste markers), kept apart from the answers. For the key
  // encoding (keys.hpp).
  std::string keyboard(void (*emit)(VTerm* vt, const void* arg), const void* arg);

 private:
  Screen(VTerm* vt, int rows, int cols, int scrollback_lines);

  // libvterm's callbacks (screen.cpp), which update the members below.
  friend struct ScreenEvents;

  VTerm* vt_;
  VTermScreen* screen_;
  VTermState* state_;
  VtermGuard guard_;
  int rows_;
  int cols_;
  std::size_t scrollback_limit_;
  std::deque<std::string> scrollback_;
  std::size_t scrollback_bytes_ = 0;  // text + kLineOverheadBytes a line
  std::string replies_;
  std::string* output_ = &replies_;  // where libvterm's output goes
  bool cursor_visible_ = true;
  bool alternate_ = false;
  bool changed_ = false;
  std::uint64_t changes_ = 0;
  std::uint64_t redraws_at_push_ = 0;  // guard_.redraws() when a line last scrolled off
};

}  // namespace quillo::agent
