#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/agent/terminal_size.hpp"
#include "src/agent/utf8.hpp"

namespace quillo::agent {

// A program's output as text, with the terminal's own line rules applied: for
// the replies and the history of programs that write lines (a shell, a
// debugger, a REPL), not full-screen ones. Fed the raw bytes in order (split
// anywhere: the parser and the UTF-8 decoder keep their state across feeds);
// take() returns the text made since the last take, always valid UTF-8.
//
// The current line is a row of cells as wide as it needs to be; the terminal's
// width (`cols`) only says where its physical rows begin, since a line longer
// than the width wraps there on the terminal. The text is never cut or broken
// at the width.
//
//  - Printable characters overwrite the cell under the cursor; wide
//    characters take two columns (and wrap whole to the next row), combining
//    marks join the character to the cursor's left. Invalid UTF-8 becomes
//    U+FFFD; C1 controls (U+0080..U+009F) leave nothing. ESC ( 0 and SO
//    select the DEC line-drawing set (as box-drawing characters), ESC ( B
//    and SI go back.
//  - CR returns to the start of the cursor's physical row; after a character
//    written in a row's last column the cursor is still in that row (the
//    terminal's pending wrap). BS moves back one column, never past the
//    row's start. So `progress 33%\rprogress 66%\n` gives `progress 66%`,
//    `" \b"` leaves nothing, and a pager's overstrike (`x\bx`, `_\bx`) gives
//    `x`.
//  - LF (and VT, FF) moves down one row inside a line that wraps below the
//    cursor (a line editor moves so); on the line's last row it ends the
//    line, and the next starts at column 0. A line editor that comes back up
//    (CUU, RI, CPL) from the still empty next line is back in the line it
//    left, whose text is out already: only a change to it shows it again.
//  - Trailing blanks are kept only where the program wrote them: `$ ` keeps
//    its space, but a space written and then backed over by BS or CUB, and
//    neither written on nor moved past since (`" \b"`, a terminal's `\b \b`
//    erase), leaves nothing; cells skipped by a cursor move or erased are
//    blanks inside the line and nothing at its end.
//  - A tab stays a `\t` in the text when written at the line's end (stops
//    every 8 columns of the row, never past its last column); inside the text
//    it only moves the cursor. Writing, erasing or shifting any cell it
//    covers turns its cells into blanks.
//  - Inside the line: CUB, CUF, CHA, HPA, HPR, EL, ECH, DCH, ICH act on the
//    cursor's physical row as a terminal does (DCH and ICH shift that row
//    only); CUU, CUD, VPR, CNL, CPL, RI and IND move between the rows of a
//    wrapped line; ED 0 and ED 1 erase after or before the cursor; CHT and
//    CBT tab; REP repeats the last character within the row; DECSC/DECRC and
//    SCOSC/SCORC restore a position in the same line.
//  - What leaves the line ends it (the text so far stays) and starts the next
//    at the column the cursor lands on: CUP, HVP, VPA, ED 2 and 3, SU, SD,
//    IL, DL, DECSTBM, RIS, a restore into an earlier line, and a CUU or CUD
//    past the line's rows. A line with nothing in it ends without a trace,
//    so `clear` leaves nothing.
//  - Every other escape leaves nothing: CSI (SGR, modes ...), OSC (titles),
//    DCS, SOS, PM and APC strings, two- and three-byte escapes, charset
//    designations. Other C0 controls and DEL leave nothing.
//  - take() returns an unfinished line's text at once (a prompt `(gdb) `
//    comes back); text added at its end later comes in the next take. Output
//    that changes text already taken (a CR then new text) starts a new line
//    in the text, with the line as it now stands, rather than being lost or
//    glued on.
//
// Bounds: a line is ended (as by LF) before it would hold more than
// kMaxLineBytes bytes of text or kMaxLineColumns columns, and goes on in a
// new line from column 0; nothing is dropped. The cells take 4 bytes a
// column, so at most 4 MiB, and as much again for the line before (kept
// while the line after it is empty). The text waiting for take() is not bounded here:
// the caller feeds only while pending_bytes() is under its own bound.
class LineText {
 public:
  static constexpr std::size_t kMaxLineBytes = 1 << 20;
  static constexpr std::size_t kMaxLineColumns = 1 << 20;

  static std::expected<LineText, SizeError> create(int cols);

  void feed(std::span<const std::uint8_t> bytes);

  // The text made since the last take.
  std::string take();

  // How many bytes of text take() would return now.
  std::size_t pending_bytes() const;

  // A new terminal width: rows of the current line are reckoned with it
  // from now on.
  std::expected<void, SizeError> resize(int cols);

 private:
  explicit LineText(int cols) : cols_(static_cast<std::uint32_t>(cols)) {}

  enum class State : std::uint8_t {
    kGround,
    kEscape,
    kEscapeIntermediate,
    kCsiEntry,
    kCsiParam,
    kCsiIntermediate,
    kCsiIgnore,
    kString,     // OSC, DCS, SOS, PM, APC: nothing of it is text
    kStringEsc,  // an ESC inside one: ST, or the start of another escape
  };

  // Parsing.
  void control(std::uint8_t byte);
  void escape_byte(std::uint8_t byte);
  void csi_byte(std::uint8_t byte);
  void esc_dispatch(std::uint8_t final_byte);
  void csi_dispatch(std::uint8_t final_byte);
  std::uint32_t param(std::size_t i, std::uint32_t fallback) const;
  std::size_t bulk_ascii(const std::uint8_t* p, const std::uint8_t* end);
  bool line_drawing() const { return shift_out_ ? g1_drawing_ : g0_drawing_; }

  // The cursor: next_ is the cell the next character goes to; pending_ says
  // that the last one filled its row's last column, where the cursor still is.
  std::size_t cursor() const { return pending_ ? next_ - 1 : next_; }
  std::size_t row_start() const { return cursor() - cursor() % cols_; }
  std::size_t last_row() const;
  void move_to(std::size_t cell);
  void back_to(std::size_t cell);     // a move left by BS or CUB
  void passed_to(std::size_t end);    // written or moved right up to `end`

  // Writing.
  void print(char32_t ch);
  void write_char(char32_t ch, int width);
  void write_tab();
  void attach_mark(char32_t mark);
  bool fits(std::size_t width, std::size_t added_bytes) const;

  // Cursor moves and edits.
  void backspace();
  void carriage_return();
  void line_feed();
  void cursor_up(std::size_t n);
  void cursor_down(std::size_t n);
  void tab_back(std::size_t n);
  void erase(std::size_t from, std::size_t to);
  void delete_chars(std::size_t n);
  void insert_blanks(std::size_t n);
  void repeat(std::size_t n);

  // Cells.
  struct Moved {
    std::uint32_t cell;
    std::u32string marks;
  };
  void set_cell(std::size_t i, std::uint32_t cell);
  void put(std::size_t i, std::uint32_t cell);
  void unlink(std::size_t i);
  void grow_to(std::size_t width);
  void trim();
  std::vector<Moved> lift(std::size_t from, std::size_t to);
  void lay(std::size_t at, std::vector<Moved>& cells);
  std::size_t cell_bytes(std::size_t i) const;
  void append_text(std::size_t from, std::size_t to);

  // Lines.
  enum class Ending : std::uint8_t {
    kLineFeed,  // LF on the line's last row: the line may be taken up again
    kBound,     // at kMaxLineBytes or kMaxLineColumns
    kBreak,     // a move to elsewhere; a line with nothing in it leaves no trace
  };
  std::size_t text_end() const;
  void flush_line();
  void end_line(Ending ending);
  void break_line(std::size_t col);
  bool reopen(std::size_t rows_up, std::size_t col);

  std::uint32_t cols_;

  State state_ = State::kGround;
  static constexpr std::size_t kMaxParams = 16;
  std::uint32_t params_[kMaxParams] = {};
  std::size_t param_count_ = 0;
  bool csi_private_ = false;
  bool csi_intermediate_ = false;
  std::uint8_t esc_intermediate_ = 0;
  Utf8Decoder utf8_;
  bool g0_drawing_ = false, g1_drawing_ = false, shift_out_ = false;
  bool osc_ = false;

  std::vector<std::uint32_t> cells_;
  std::unordered_map<std::size_t, std::u32string> marks_;
  std::size_t line_bytes_ = 0;   // UTF-8 bytes of the line's text
  std::size_t next_ = 0;
  bool pending_ = false;
  char32_t last_char_ = 0;
  std::uint64_t line_number_ = 0;
  std::uint64_t saved_line_ = ~std::uint64_t{0};
  std::size_t saved_cursor_ = 0;
  static constexpr std::size_t kNowhere = ~std::size_t{0};
  std::size_t backed_to_ = kNowhere;  // see text_end()

  std::size_t taken_ = 0;        // cells of the line already in the text
  std::size_t taken_bytes_ = 0;  // ... and their bytes
  bool restart_ = false;         // a taken cell changed since
  bool emitted_ = false;         // some of the line is in the text
  bool sealed_ = false;          // taken up again after its line end went out
  std::string out_;

  // The line the last LF ended, while the one after it is empty.
  struct Previous {
    bool held = false;
    std::vector<std::uint32_t> cells;
    std::unordered_map<std::size_t, std::u32string> marks;
    std::size_t line_bytes = 0, taken = 0, taken_bytes = 0;
    std::size_t rows = 0;  // its rows down to the one LF left
    std::uint64_t number = 0;
  };
  Previous previous_;
};

}  // namespace quillo::agent
