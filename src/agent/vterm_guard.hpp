#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "src/agent/utf8.hpp"

namespace quillo::agent {

// Stands between a program's output and libvterm 0.1.4's parser, which
// follows it state by state (C0 controls executed inside sequences, CAN and
// SUB cancelling them, ESC ending a string), so that both read the same
// sequences. It passes every byte on except:
//  - CSI parameters past the 16th, and digits past the 9th of one: libvterm
//    keeps 16 in a fixed array and writes past it (a CSI with 40 parameters
//    crashes it), and its arithmetic overflows on long numbers;
//  - REP (CSI n b), on which libvterm loops forever when no character came
//    before it: libvterm gets the last character itself, n times, at most a
//    row's worth;
//  - combining characters past the 16th in a row: libvterm keeps every one
//    that follows a character, in a buffer that grows without end;
//  - C1 controls written as UTF-8 (U+0080..U+009F), which libvterm would
//    show as characters;
//  - SOS, PM and APC strings (ESC X, ESC ^, ESC _ up to ST), which libvterm
//    0.1.4 does not know and would print: it gets a CAN in place of the
//    introducer, which ends the escape the ESC began, and nothing of the rest.
// It also keeps the window title (OSC 0 and OSC 2), since libvterm keeps only
// 64 bytes of a string, and says where each query that libvterm answers
// ends (DA, DSR, DECRQM: CSI c, n and p; DECRQSS: a DCS), so that the screen
// can stop taking input while too many answers wait.
class VtermGuard {
 public:
  static constexpr int kMaxCsiParams = 16;
  static constexpr int kMaxParamDigits = 9;
  static constexpr int kMaxCombiningRun = 16;
  static constexpr int kMaxLeaders = 8;
  static constexpr int kMaxIntermediates = 8;
  // A longer title is cut at the last whole character within this many bytes.
  static constexpr std::size_t kMaxTitleBytes = 1024;

  // Where the pieces to pass on go, in order.
  struct Sink {
    void (*write)(void* context, std::span<const std::uint8_t> piece);
    void* context;
  };

  // Passes `input` on to `sink` and returns how many of its bytes it took:
  // all, or fewer when a query ended (it stops right after the query's last
  // byte, so that the caller can look at the answers first).
  std::size_t pass(std::span<const std::uint8_t> input, Sink sink);

  // The most characters a REP may write: the screen's width.
  void set_repeat_limit(std::uint64_t cells) { repeat_limit_ = cells; }

  // Drops a sequence under way (the caller hands libvterm a CAN).
  void cancel() {
    state_ = State::kGround;
    osc_text_.clear();
  }

  // The title the last OSC 0 or OSC 2 set (valid UTF-8, empty if none).
  const std::string& title() const { return title_; }
  // How many redraws the output passed so far began: CUP or HVP to the first
  // row, or ED 2 (a program drawing its screen anew: top's frames, `clear`).
  std::uint64_t redraws() const { return redraws_; }

  // Whether the title changed since the last call.
  bool take_title_change() {
    const bool changed = title_changed_;
    title_changed_ = false;
    return changed;
  }

 private:
  enum class State : std::uint8_t {
    kGround,
    kEscape,
    kCsiLeader,
    kCsiParams,
    kCsiIntermediate,
    kString,     // OSC or DCS, ended by BEL or ST
    kStringEsc,  // ESC inside one: ST, or the start of another escape
    kSkip,       // SOS, PM or APC: dropped up to ST
    kSkipEsc,
  };

  void end_string();
  bool csi_byte(std::uint8_t b);
  const std::string& finished_csi(std::uint8_t final_byte);
  void count_redraw(std::uint8_t final_byte);
  // In the ground state, from input[i] on: passes text, drops combining
  // characters past kMaxCombiningRun, and stops at an ESC (returned).
  std::size_t ground(std::span<const std::uint8_t> input, std::size_t i, std::size_t& start,
                     Sink sink);

  State state_ = State::kGround;
  bool escape_intermediate_ = false;
  bool osc_ = false;
  int param_ = 0;         // index of the CSI parameter being read
  int digits_ = 0;        // its digits so far
  bool dropping_ = false; // past kMaxCsiParams: the rest of the parameters go
  int leaders_ = 0;
  int intermediates_ = 0;
  std::string csi_;       // the CSI after ESC [, as far as it has come
  std::uint64_t repeat_limit_ = ~std::uint64_t{0};
  std::string last_graphic_;  // the last printable character, as UTF-8
  Utf8Decoder utf8_;
  std::size_t char_start_ = 0;  // where the character being decoded began
  bool char_here_ = false;      // ... in this input (not split off an earlier one)
  int combining_run_ = 0;
  std::string osc_text_;  // the OSC string so far, up to what a title needs
  std::string title_;
  bool title_changed_ = false;
  std::uint64_t redraws_ = 0;
};

}  // namespace quillo::agent
