/*
 * Turns key names, single characters, typed text and pastes into the bytes a terminal would send,
 * by driving libvterm's keyboard calls on the screen's emulator through Screen::keyboard, which
 * takes a callback and an argument pointer and returns the encoded string. Named keys go through
 * the kNamed table, looked up by name in key_named and by the Key's value in encode_key. Text and
 * pastes are first decoded whole by decode, so ill-formed UTF-8 fails before any byte is encoded.
 */
#include "src/agent/keys.hpp"

#include <vterm.h>

#include <array>
#include <vector>

#include "src/agent/utf8.hpp"

namespace quillo::agent {

namespace {

// One table row: the exact, case-sensitive name key_named matches, the Key it yields, and the
// libvterm key encode_key presses for it.
struct Named {
  std::string_view name;
  Key key;
  VTermKey vterm;
};

// Row i must hold the Key whose value is i, because encode_key indexes this table with static_cast
// of the Key; reordering the enum or the rows without the other sends the wrong key.
constexpr std::array kNamed = {
    Named{"Enter", Key::kEnter, VTERM_KEY_ENTER},
    Named{"Tab", Key::kTab, VTERM_KEY_TAB},
    Named{"Escape", Key::kEscape, VTERM_KEY_ESCAPE},
    Named{"BSpace", Key::kBackspace, VTERM_KEY_BACKSPACE},
    Named{"Up", Key::kUp, VTERM_KEY_UP},
    Named{"Down", Key::kDown, VTERM_KEY_DOWN},
    Named{"Left", Key::kLeft, VTERM_KEY_LEFT},
    Named{"Right", Key::kRight, VTERM_KEY_RIGHT},
    Named{"Home", Key::kHome, VTERM_KEY_HOME},
    Named{"End", Key::kEnd, VTERM_KEY_END},
    Named{"PageUp", Key::kPageUp, VTERM_KEY_PAGEUP},
    Named{"PageDown", Key::kPageDown, VTERM_KEY_PAGEDOWN},
    Named{"IC", Key::kInsert, VTERM_KEY_INS},
    Named{"DC", Key::kDelete, VTERM_KEY_DEL},
    Named{"F1", Key::kF1, static_cast<VTermKey>(VTERM_KEY_FUNCTION(1))},
    Named{"F2", Key::kF2, static_cast<VTermKey>(VTERM_KEY_FUNCTION(2))},
    Named{"F3", Key::kF3, static_cast<VTermKey>(VTERM_KEY_FUNCTION(3))},
    Named{"F4", Key::kF4, static_cast<VTermKey>(VTERM_KEY_FUNCTION(4))},
    Named{"F5", Key::kF5, static_cast<VTermKey>(VTERM_KEY_FUNCTION(5))},
    Named{"F6", Key::kF6, static_cast<VTermKey>(VTERM_KEY_FUNCTION(6))},
    Named{"F7", Key::kF7, static_cast<VTermKey>(VTERM_KEY_FUNCTION(7))},
    Named{"F8", Key::kF8, static_cast<VTermKey>(VTERM_KEY_FUNCTION(8))},
    Named{"F9", Key::kF9, static_cast<VTermKey>(VTERM_KEY_FUNCTION(9))},
    Named{"F10", Key::kF10, static_cast<VTermKey>(VTERM_KEY_FUNCTION(10))},
    Named{"F11", Key::kF11, static_cast<VTermKey>(VTERM_KEY_FUNCTION(11))},
    Named{"F12", Key::kF12, static_cast<VTermKey>(VTERM_KEY_FUNCTION(12))},
    Named{"KP0", Key::kKp0, VTERM_KEY_KP_0},
    Named{"KP1", Key::kKp1, VTERM_KEY_KP_1},
    Named{"KP2", Key::kKp2, VTERM_KEY_KP_2},
    Named{"KP3", Key::kKp3, VTERM_KEY_KP_3},
    Named{"KP4", Key::kKp4, VTERM_KEY_KP_4},
    Named{"KP5", Key::kKp5, VTERM_KEY_KP_5},
    Named{"KP6", Key::kKp6, VTERM_KEY_KP_6},
    Named{"KP7", Key::kKp7, VTERM_KEY_KP_7},
    Named{"KP8", Key::kKp8, VTERM_KEY_KP_8},
    Named{"KP9", Key::kKp9, VTERM_KEY_KP_9},
    Named{"KP/", Key::kKpSlash, VTERM_KEY_KP_DIVIDE},
    Named{"KP*", Key::kKpStar, VTERM_KEY_KP_MULT},
    Named{"KP-", Key::kKpMinus, VTERM_KEY_KP_MINUS},
    Named{"KP+", Key::kKpPlus, VTERM_KEY_KP_PLUS},
    Named{"KP.", Key::kKpPeriod, VTERM_KEY_KP_PERIOD},
    Named{"KPEnter", Key::kKpEnter, VTERM_KEY_KP_ENTER},
};

// Meta becomes libvterm's Alt, and the flags combine, so ctrl with shift gives CTRL|SHIFT.
VTermModifier vterm_mods(Modifiers mods) {
  unsigned m = VTERM_MOD_NONE;
  if (mods.ctrl) m |= VTERM_MOD_CTRL;
  if (mods.meta) m |= VTERM_MOD_ALT;
  if (mods.shift) m |= VTERM_MOD_SHIFT;
  return static_cast<VTermModifier>(m);
}

// Passed by address as the keyboard callback's argument, which the callback casts back to this
// type.
struct KeyPress {
  VTermKey key;
  VTermModifier mods;
};

struct CharPress {
  std::uint32_t ch;
  VTermModifier mods;
};

// The bytes for one unichar press with the given modifiers.
std::string press_char(Screen& screen, std::uint32_t ch, VTermModifier mods) {
  const CharPress press{ch, mods};
  return screen.keyboard(
      [](VTerm* vt, const void* arg) {
        const auto* p = static_cast<const CharPress*>(arg);
        vterm_keyboard_unichar(vt, p->ch, p->mods);
      },
      &press);
}

// Code points up to U+10FFFF, surrogates excluded: 0xD800 and 0x110000 both fail.
bool scalar_value(char32_t ch) { return ch <= 0x10FFFF && (ch < 0xD800 || ch > 0xDFFF); }

// The characters of `utf8`, or kInvalidUtf8.
std::expected<std::u32string, KeyError> decode(std::string_view utf8) {
  // At most one character per byte, so this reservation always suffices.
  std::u32string chars;
  chars.reserve(utf8.size());
  Utf8Decoder decoder;
  for (const char c : utf8) {
    bool retry;
    const char32_t cp = decoder.push(static_cast<std::uint8_t>(c), retry);
    if (cp == Utf8Decoder::kNeedMore) continue;
    if (cp == Utf8Decoder::kIllFormed) return std::unexpected(KeyError::kInvalidUtf8);
    chars.push_back(cp);
  }
  // A trailing unfinished sequence, such as a lone 0xE2, fails the whole text instead of becoming
  // U+FFFD.
  if (decoder.open()) return std::unexpected(KeyError::kInvalidUtf8);
  return chars;
}

}  // namespace

std::string_view describe(KeyError error) {
  switch (error) {
    case KeyError::kNotAKey:
      return "not a key name";
    case KeyError::kNotAScalarValue:
      return "not a Unicode character";
    case KeyError::kInvalidUtf8:
      return "text is not valid UTF-8";
  }
  // Reached only for a value outside the enumerators listed above.
  return "bad key";
}

std::expected<Key, KeyError> key_named(std::string_view name) {
  // A linear scan over the 42 rows; no match gives kNotAKey.
  for (const Named& n : kNamed) {
    if (n.name == name) return n.key;
  }
  return std::unexpected(KeyError::kNotAKey);
}

std::string encode_key(Screen& screen, Key key, Modifiers mods) {
  // Only in numeric keypad mode; with DECKPAM on, KPEnter keeps its own keypad encoding.
  if (key == Key::kKpEnter && !screen.key_modes().application_keypad) {
    // libvterm sends LF for it; a terminal sends what Enter sends.
    key = Key::kEnter;
  }
  const KeyPress press{kNamed[static_cast<std::size_t>(key)].vterm, vterm_mods(mods)};
  return screen.keyboard(
      [](VTerm* vt, const void* arg) {
        const auto* p = static_cast<const KeyPress*>(arg);
        vterm_keyboard_key(vt, p->key, p->mods);
      },
      &press);
}

std::expected<std::string, KeyError> encode_char(Screen& screen, char32_t ch, Modifiers mods) {
  if (!scalar_value(ch)) return std::unexpected(KeyError::kNotAScalarValue);
  // Without ctrl, shift turns a–z into capitals, so S-a sends 'A'; with ctrl the case makes no
  // difference, since both cases map to the same control below.
  if (mods.shift && !mods.ctrl && ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
  const VTermModifier meta = mods.meta ? VTERM_MOD_ALT : VTERM_MOD_NONE;
  if (mods.ctrl) {
    // The C0 controls every terminal sends; libvterm would use CSI u for
    // some of them (C-i, C-m, C-[, capitals), which few programs read.
    std::uint32_t control = 0x100;
    // C-c gives 'c'-'a'+1 = 3, C-C gives 'C'-'@' = 3 and C-[ gives '['-'@' = 0x1B.
    if (ch >= 'a' && ch <= 'z') control = ch - 'a' + 1;
    else if (ch >= '@' && ch <= '_') control = ch - '@';
    else if (ch == ' ') control = 0;
    else if (ch == '?') control = 0x7F;
    if (control != 0x100) return press_char(screen, control, meta);
    // Any other character keeps Ctrl for libvterm to encode, together with Meta if given.
    return press_char(screen, ch, static_cast<VTermModifier>(VTERM_MOD_CTRL | meta));
  }
  if (mods.meta && ch >= 0x80) {
    // libvterm writes the character after the ESC as one byte (printf's %c),
    // which is not UTF-8 beyond ASCII.
    return press_char(screen, 0x1B, VTERM_MOD_NONE) + press_char(screen, ch, VTERM_MOD_NONE);
  }
  return press_char(screen, ch, meta);
}

std::expected<std::string, KeyError> encode_text(Screen& screen, std::string_view utf8) {
  auto chars = decode(utf8);
  if (!chars) return std::unexpected(chars.error());
  std::string out;
  out.reserve(utf8.size());
  for (const char32_t ch : *chars) out += press_char(screen, ch, VTERM_MOD_NONE);
  return out;
}

std::expected<std::string, KeyError> encode_paste(Screen& screen, std::string_view utf8) {
  auto chars = decode(utf8);
  if (!chars) return std::unexpected(chars.error());
  std::u32string text;
  text.reserve(chars->size());
  // Each occurrence of this marker is skipped as a whole: i moves past its remaining five
  // characters.
  const std::u32string_view end_marker = U"\x1b[201~";
  for (std::size_t i = 0; i < chars->size(); ++i) {
    const char32_t ch = (*chars)[i];
    if (ch == U'\x1b' && std::u32string_view(*chars).substr(i).starts_with(end_marker)) {
      i += end_marker.size() - 1;
      continue;
    }
    // CR LF becomes a single CR: the CR is dropped and the LF that follows is turned into CR; a
    // lone CR stays as it is.
    if (ch == U'\r' && i + 1 < chars->size() && (*chars)[i + 1] == U'\n') continue;
    text.push_back(ch == U'\n' ? U'\r' : ch);
  }
  // Bracketing of the paste is left to libvterm's start and end calls, which follow the program's
  // bracketed paste mode.
  return screen.keyboard(
      [](VTerm* vt, const void* arg) {
        vterm_keyboard_start_paste(vt);
        for (const char32_t ch : *static_cast<const std::u32string*>(arg)) {
          vterm_keyboard_unichar(vt, ch, VTERM_MOD_NONE);
        }
        vterm_keyboard_end_paste(vt);
      },
      &text);
}

}  // namespace quillo::agent
