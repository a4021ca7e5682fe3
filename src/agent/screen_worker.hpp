#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace quillo::agent {

class Output;

// One thread for every session of the process that brings each session's
// screen up to date with its output in the background, so that a session's
// reader never waits for the terminal emulator (a flood of short lines costs
// the emulator far more than it costs the reader). A caller that looks at a
// screen brings it up to date itself first (Output::drain_screen), so what
// it sees is always current; the worker only makes that cheap.
//
// It runs at the lowest priority (nice 19): a flood's program, its reader
// and the callers taking its text come first, and the screen catches up
// when the processor is free. Nobody waits on it for long: a caller that
// looks waits for at most the one slice it is feeding (kScreenSliceBytes),
// and a reader a whole backlog ahead feeds the screen itself.
class ScreenWorker {
 public:
  // The process's worker, started at its first use.
  static ScreenWorker& get();
  ~ScreenWorker();
  ScreenWorker(const ScreenWorker&) = delete;
  ScreenWorker& operator=(const ScreenWorker&) = delete;

  // `output` has a backlog for its screen.
  void schedule(const std::shared_ptr<Output>& output);

 private:
  ScreenWorker();
  static void* main(void* self);
  void run();

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::weak_ptr<Output>> queue_;
  bool stopping_ = false;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace quillo::agent
