/*
 * Checks rows, columns and scrollback lines against the limits declared with SizeError, returning
 * that error for a value out of range, and turns each error into a message naming the allowed
 * bounds.
 */
#include "src/agent/terminal_size.hpp"

#include <string>

namespace quillo::agent {

std::string describe(SizeError error) {
  switch (error) {
    case SizeError::kRows:
      return "rows must be between 1 and " + std::to_string(kMaxRows);
    case SizeError::kCols:
      return "cols must be between " + std::to_string(kMinCols) + " and " +
             std::to_string(kMaxCols);
    case SizeError::kScrollback:
      return "scrollback must be between 0 and " + std::to_string(kMaxScrollbackLines) + " lines";
  }
  // Reached only for a SizeError value outside the three enumerators, such as one cast from an
  // integer.
  return "bad terminal size";
}

std::expected<void, SizeError> check_rows(int rows) {
  if (rows < 1 || rows > kMaxRows) return std::unexpected(SizeError::kRows);
  return {};
}

std::expected<void, SizeError> check_cols(int cols) {
  // Columns have their own lower bound, kMinCols, where rows start at 1.
  if (cols < kMinCols || cols > kMaxCols) return std::unexpected(SizeError::kCols);
  return {};
}

std::expected<void, SizeError> check_scrollback(int lines) {
  // Zero is accepted: it keeps no scrollback.
  if (lines < 0 || lines > kMaxScrollbackLines) return std::unexpected(SizeError::kScrollback);
  return {};
}

}  // namespace quillo::agent
