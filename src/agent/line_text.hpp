#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
//    cursor (a line editor moves so); on the line's last row it goes on to
//    the next line, at column 0 when that is a new one.
//  - The window: the lines LF went past (kHeldLines of them) stay in reach
//    of the cursor, as on the screen, so that a program can come back up
//    (CUU, RI, CPL) and change them, then go down again (CUD, LF): a line
//    editor around the margin, a preview line below the input (node's
//    REPL), a display of several progress lines. ED 0 and ED 1 reach the
//    lines after and before the cursor's.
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
//  - What leaves the window ends its lines (their text stays) and starts a
//    new line at the column the cursor lands on: CUP, HVP, VPA, ED 2 and 3,
//    SU, SD, IL, DL, DECSTBM, RIS, a restore (DECRC, SCORC) into another
//    line, and a CUU past the window's top. A CUD past its bottom starts a
//    new line there. A line with nothing in it that the cursor left this
//    way leaves no trace, so `clear` leaves nothing.
//  - A redraw: CUP or HVP to the first row, or ED 2, begins a screen drawn
//    anew (top's frames, `clear`); redraws() counts them, for the caller that
//    shows such a program's screen rather than its lines.
//  - Every other escape leaves nothing: CSI (SGR, modes ...), OSC (titles),
//    DCS, SOS, PM and APC strings, two- and three-byte escapes, charset
//    designations. Other C0 controls and DEL leave nothing.
//  - take() returns the text of every line in the window, in order, the
//    last one unfinished (a prompt `(gdb) ` comes back at once); text added
//    at its end later comes in the next take. Output that changes text
//    already taken (a CR then new text, an edit of a line above) shows that
//    line again, as it now stands, on a line of its own, rather than being
//    lost or glued on.
//
// Bounds: a line is ended (as by LF) before it would hold more than
// kMaxLineBytes bytes of text or kMaxLineColumns columns, and goes on in a
// new line from column 0; nothing is dropped. The window holds kHeldLines
// lines above the cursor's and kMaxHeldCells cells in the lines other than
// the cursor's: the oldest lines leave it (their text put out) beyond that.
// Cells take 4 bytes each: 4 MiB for the cursor's line and 4 MiB for the
// rest at most. The text waiting for take() is not bounded here: the caller
// feeds only while pending_bytes() is under its own bound.
class LineText {
 public:
  static constexpr std::size_t kMaxLineBytes = 1 << 20;
  static constexpr std::size_t kMaxLineColumns = 1 << 20;
  // The window: lines above the cursor's, and cells in its lines other than
  // the cursor's.
  static constexpr std::size_t kHeldLines = 16;
  static constexpr std::size_t kMaxHeldCells = 1 << 20;

  static std::expected<LineText, SizeError> create(int cols);

  void feed(std::span<const std::uint8_t> bytes);

  // The text made since the last take.
  std::string take();

  // How many bytes of text take() would return now.
  std::size_t pending_bytes() const;

  // How many redraws (see above) the output fed so far began.
  std::uint64_t redraws() const { return redraws_; }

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

  // Lines: the window (see the class comment) and the text.
  static constexpr std::size_t kNowhere = ~std::size_t{0};
  struct Line {
    std::vector<std::uint32_t> cells;
    std::unordered_map<std::size_t, std::u32string> marks;  // by cell
    std::size_t bytes = 0;        // UTF-8 bytes of its text
    std::size_t taken = 0;        // cells of it in the text
    std::size_t taken_bytes = 0;  // ... and their bytes
    bool shown = false;           // some of it (or its end) is in the text
    bool restart = false;         // a cell in the text changed since
    std::size_t backed_to = kNowhere;  // see text_end()
    std::size_t height = 0;       // its rows when the cursor last left it
    std::uint64_t number = 0;     // which line it is
  };
  static std::size_t text_end(const Line& line);
  void append_text(const Line& line, std::size_t from, std::size_t to);
  void clear(Line& line);
  std::size_t show(Line& line, std::uint64_t& open, bool dry);
  std::size_t close(Line& line, std::uint64_t& open, bool dry, bool empty_is_a_line);
  std::size_t show_window(bool dry);
  Line fresh_line();
  void retire(Line& line);
  void bound_window();
  void end_line();
  void break_line(std::size_t col);
  bool go_up(std::size_t rows_up, std::size_t col);
  void go_down(std::size_t rows_down, std::size_t col);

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

  std::size_t next_ = 0;
  bool pending_ = false;
  char32_t last_char_ = 0;
  std::uint64_t saved_line_ = ~std::uint64_t{0};
  std::size_t saved_cursor_ = 0;

  Line cur_;                 // the cursor's line
  std::deque<Line> above_;   // the window's lines above it, top first
  std::deque<Line> below_;   // ... and below it, nearest first
  std::uint64_t next_number_ = 1;
  static constexpr std::uint64_t kNoLine = ~std::uint64_t{0};
  std::uint64_t open_ = kNoLine;  // the line the text ends in, without its end
  std::vector<std::uint32_t> spare_cells_;
  std::string out_;
  std::uint64_t redraws_ = 0;
};

}  // namespace quillo::agent
