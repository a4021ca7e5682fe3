#include "src/agent/text_ring.hpp"

#include <algorithm>

namespace quillo::agent {
namespace {

bool continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

std::uint64_t characters(std::string_view text) {
  return static_cast<std::uint64_t>(std::count_if(text.begin(), text.end(),
                                                  [](char b) { return !continuation(b); }));
}

}  // namespace

void TextRing::append(std::string_view text) {
  if (text.size() >= limit_) {
    // Only the newest `limit_` bytes can stay: the rest, and all held, go.
    std::size_t cut = text.size() - limit_;
    while (cut < text.size() && continuation(text[cut])) ++cut;
    lost_chars_ += characters(text_) + characters(text.substr(0, cut));
    lost_bytes_ += text_.size() + cut;
    text_.assign(text.substr(cut));
    return;
  }
  std::size_t over = text_.size() + text.size() > limit_ ? text_.size() + text.size() - limit_ : 0;
  if (over > 0) {
    // Trimming moves the rest once; trim a quarter more than needed, so a
    // stream of small appends moves the text once every quarter of the limit.
    std::size_t cut = std::min(text_.size(), over + limit_ / 4);
    while (cut < text_.size() && continuation(text_[cut])) ++cut;
    lost_chars_ += characters(std::string_view(text_).substr(0, cut));
    lost_bytes_ += cut;
    text_.erase(0, cut);
  }
  text_.append(text);
}

}  // namespace quillo::agent
