#include "src/agent/screen_worker.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "src/agent/output.hpp"
#include "src/core/panic.hpp"

namespace quillo::agent {
namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif
// The lowest priority a thread can give itself (see the class comment).
constexpr int kNice = 19;
}  // namespace

ScreenWorker& ScreenWorker::get() {
  static ScreenWorker worker;
  return worker;
}

ScreenWorker::ScreenWorker() {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kStackSize);
  // Like the readers: no signal meant for the host is ever delivered here.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int rc = ::pthread_create(&thread_, &attr, &ScreenWorker::main, this);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    panic(std::string("failed to spawn the screen thread: ") + std::strerror(rc));
  }
  started_ = true;
  ::pthread_setname_np(thread_, "quillo_screen");
}

ScreenWorker::~ScreenWorker() {
  if (!started_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  ::pthread_join(thread_, nullptr);
}

void* ScreenWorker::main(void* self) {
  // Only this thread: a niceness set by thread id stays with it.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
  try {
    static_cast<ScreenWorker*>(self)->run();
  } catch (...) {
    // Out of memory: the callers bring their screens up to date themselves.
  }
  return nullptr;
}

void ScreenWorker::schedule(const std::shared_ptr<Output>& output) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(output);
  }
  work_.notify_one();
}

void ScreenWorker::run() {
  for (;;) {
    std::weak_ptr<Output> next;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto output = next.lock()) output->catch_up_screen();
  }
}

}  // namespace quillo::agent
