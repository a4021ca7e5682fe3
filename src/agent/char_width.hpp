#pragma once

namespace quillo::agent {

// The columns `cp` takes on a terminal: 0 (a mark that joins the character
// before it), 1, or 2 (East Asian wide and fullwidth characters, emoji). For
// printable characters only: the callers handle controls themselves.
int char_width(char32_t cp);

}  // namespace quillo::agent
