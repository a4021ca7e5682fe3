#!/usr/bin/env python3
"""Writes src/agent/char_width.cpp: the columns a character takes on a terminal,
from the Unicode database of the Python that runs this script (the Unicode
version is recorded in the file).

    python3.13 scripts/gen_char_width.py

Two columns: East Asian Wide and Fullwidth characters (CJK, Hangul syllables,
emoji presented as pictures). None: combining and enclosing marks (Mn, Me),
format characters (Cf) other than the soft hyphen, and the Hangul medial vowels
and final consonants (U+1160..U+11FF, U+D7B0..U+D7FF), which join the
syllable before them. One: everything else, unassigned code points included.
This is the rule of Markus Kuhn's wcwidth that glibc and terminals follow.
"""

from __future__ import annotations

import sys
import unicodedata
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "src" / "agent" / "char_width.cpp"


def ranges(pred) -> list[tuple[int, int]]:
    out: list[tuple[int, int]] = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF or not pred(cp):
            continue
        if out and out[-1][1] == cp - 1:
            out[-1] = (out[-1][0], cp)
        else:
            out.append((cp, cp))
    return out


def zero(cp: int) -> bool:
    if 0x1160 <= cp <= 0x11FF or 0xD7B0 <= cp <= 0xD7FF:
        return True
    cat = unicodedata.category(chr(cp))
    return cat in ("Mn", "Me") or (cat == "Cf" and cp != 0x00AD)


def wide(cp: int) -> bool:
    return unicodedata.east_asian_width(chr(cp)) in ("W", "F") and not zero(cp)


def table(name: str, rs: list[tuple[int, int]]) -> str:
    rows = [f"    {{0x{a:05X}, 0x{b:05X}}}," for a, b in rs]
    return f"constexpr Range {name}[] = {{\n" + "\n".join(rows) + "\n};\n"


def main() -> None:
    zeros, wides = ranges(zero), ranges(wide)
    text = f"""// Written by scripts/gen_char_width.py from Unicode {unicodedata.unidata_version}; do not edit.
#include "src/agent/char_width.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace quillo::agent {{

namespace {{

struct Range {{
  char32_t first, last;
}};

{table("kZeroWidth", zeros)}
{table("kDoubleWidth", wides)}
template <std::size_t N>
bool within(const Range (&table)[N], char32_t cp) {{
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t c, const Range& r) {{ return c < r.first; }});
  return it != std::begin(table) && cp <= std::prev(it)->last;
}}

}}  // namespace

int char_width(char32_t cp) {{
  if (cp < 0x300) return 1;
  if (within(kZeroWidth, cp)) return 0;
  if (cp >= 0x1100 && within(kDoubleWidth, cp)) return 2;
  return 1;
}}

}}  // namespace quillo::agent
"""
    OUT.write_text(text)
    print(f"{OUT}: Unicode {unicodedata.unidata_version}, {len(zeros)} zero-width and "
          f"{len(wides)} double-width ranges", file=sys.stderr)


if __name__ == "__main__":
    main()
