#pragma once

#include <expected>
#include <string>

namespace quillo::agent {

// The sizes a screen or a line text may be given. A real terminal is rarely
// beyond 500 rows or 1000 columns; the bounds keep the emulator's cell buffers
// (two screens of rows x cols cells of 36 bytes in libvterm: 36 MB at most)
// within reason.
inline constexpr int kMaxRows = 500;
inline constexpr int kMaxCols = 1000;
// libvterm 0.1.4 writes past its row when it puts a wide character on a
// one-column screen.
inline constexpr int kMinCols = 2;
// The most lines a screen may be asked to keep once they scroll off the top.
inline constexpr int kMaxScrollbackLines = 100'000;

enum class SizeError { kRows, kCols, kScrollback };

// Why a size was refused, for an exception message at the Python boundary.
std::string describe(SizeError error);

// Each checked against 1..kMaxRows, kMinCols..kMaxCols and 0..kMaxScrollbackLines.
std::expected<void, SizeError> check_rows(int rows);
std::expected<void, SizeError> check_cols(int cols);
std::expected<void, SizeError> check_scrollback(int lines);

}  // namespace quillo::agent
