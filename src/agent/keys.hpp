#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/agent/screen.hpp"

namespace quillo::agent {

// The named keys, as quillo_agent/input/keys.py names them (tmux's names).
enum class Key : std::uint8_t {
  kEnter, kTab, kEscape, kBackspace,
  kUp, kDown, kLeft, kRight,
  kHome, kEnd, kPageUp, kPageDown, kInsert, kDelete,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
  kKp0, kKp1, kKp2, kKp3, kKp4, kKp5, kKp6, kKp7, kKp8, kKp9,
  kKpSlash, kKpStar, kKpMinus, kKpPlus, kKpPeriod, kKpEnter,
};

struct Modifiers {
  bool ctrl = false;
  bool meta = false;  // Meta or Alt
  bool shift = false;
};

enum class KeyError { kNotAKey, kNotAScalarValue, kInvalidUtf8 };
std::string_view describe(KeyError error);

// The key a name stands for: "Enter", "Tab", "Escape", "BSpace", "Up",
// "Down", "Left", "Right", "Home", "End", "PageUp", "PageDown", "IC", "DC",
// "F1".."F12", "KP0".."KP9", "KP/", "KP*", "KP-", "KP+", "KP.", "KPEnter".
std::expected<Key, KeyError> key_named(std::string_view name);

// What each returns is what a terminal in the program's current modes (read
// from the screen's libvterm state) sends for the key, encoded by libvterm's
// keyboard functions on the screen's emulator:
//  - arrows, Home and End follow DECCKM (ESC [ A, or ESC O A), the keypad
//    follows DECKPAM (KPEnter is Enter while the keypad sends numbers);
//  - modifiers on named keys as xterm sends them (C-Up is ESC [ 1 ; 5 A,
//    S-Tab is ESC [ Z, M-Enter is ESC CR);
std::string encode_key(Screen& screen, Key key, Modifiers mods);

//  - Ctrl with a letter, @ [ \ ] ^ _, Space or ? gives its C0 control (C-c is
//    0x03, C-[ is ESC, C-Space is NUL, C-? is DEL), whatever the case of the
//    letter; with other characters, libvterm's CSI u form. Meta puts ESC
//    before (M-x is ESC x). Shift makes a lowercase letter a capital and is
//    otherwise implied by the character itself.
std::expected<std::string, KeyError> encode_char(Screen& screen, char32_t ch, Modifiers mods);

//  - text as typed, each character as a key press without modifiers;
std::expected<std::string, KeyError> encode_text(Screen& screen, std::string_view utf8);

//  - a paste: between ESC [200~ and ESC [201~ when the program turned
//    bracketed paste on, with any ESC [201~ inside the text taken out so that
//    the paste cannot end early; line ends become CR, as a terminal sends
//    them for a paste.
std::expected<std::string, KeyError> encode_paste(Screen& screen, std::string_view utf8);

}  // namespace quillo::agent
