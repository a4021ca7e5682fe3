#pragma once

#include <cstdint>
#include <span>

namespace quillo {

// Where a reader thread puts what it reads from a terminal. The thread owns
// its sink and destroys it when it ends (end of file, an error, a stop), which
// is how the consumer learns that no more output comes.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Blocks while the consumer holds its bound; false once the reader must
  // stop (a stop was asked, or the consumer is gone).
  virtual bool wait_for_room() = 0;
  // Takes the bytes of one read (1 to the read size); false once the consumer
  // is gone.
  virtual bool accept(std::span<const std::uint8_t> bytes) = 0;
  // The reader is about to rest in its wait for the terminal (true), or has
  // left it (false): while it rests, nothing it read is held outside the sink.
  virtual void parked(bool resting) noexcept { (void)resting; }
};

// What ends a reader's wait for room from outside, and says whether it waits
// there now.
class RoomStopper {
 public:
  virtual ~RoomStopper() = default;
  virtual void stop() noexcept = 0;
  virtual bool waiting() const noexcept = 0;
};

}  // namespace quillo
