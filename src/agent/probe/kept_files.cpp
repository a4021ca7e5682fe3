#include "src/agent/probe/kept_files.hpp"

#include <algorithm>
#include <atomic>
#include <map>

namespace quillo::agent::probe {
namespace {

using Clock = std::chrono::steady_clock;

struct Registry {
  std::mutex mutex;  // sessions
  std::map<pid_t, std::shared_ptr<KeptFiles>> sessions;
};

// Never destroyed: a probe may run while the interpreter exits.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

std::atomic<std::size_t> g_kept{0};

}  // namespace

KeptFiles::~KeptFiles() { close_all(); }

int KeptFiles::find(std::string_view path) {
  for (auto& entry : entries_) {
    if (entry.path == path) {
      entry.probe = probe_;
      return entry.fd.get();
    }
  }
  return -1;
}

void KeptFiles::keep(std::string_view path, pty::OwnedFd& fd) {
  if (g_kept.fetch_add(1) >= kMaxKeptFiles) {
    g_kept.fetch_sub(1);
    return;
  }
  entries_.push_back(Entry{std::string(path), std::move(fd), probe_});
}

void KeptFiles::forget(std::string_view prefix) {
  auto gone = std::remove_if(entries_.begin(), entries_.end(),
                             [&](const Entry& entry) { return entry.path.starts_with(prefix); });
  g_kept.fetch_sub(static_cast<std::size_t>(entries_.end() - gone));
  entries_.erase(gone, entries_.end());
}

void KeptFiles::close_unused() {
  auto unused = std::remove_if(entries_.begin(), entries_.end(),
                               [&](const Entry& entry) { return entry.probe != probe_; });
  g_kept.fetch_sub(static_cast<std::size_t>(entries_.end() - unused));
  entries_.erase(unused, entries_.end());
}

void KeptFiles::close_all() {
  g_kept.fetch_sub(entries_.size());
  entries_.clear();
}

KeptFilesHold::KeptFilesHold(pid_t leader) : leader_(leader) {
  auto& all = registry();
  auto now = Clock::now();
  {
    std::lock_guard lock(all.mutex);
    // Sessions nobody probes any more (ended, or between calls) give their
    // descriptors back; one being probed now is left alone.
    for (auto it = all.sessions.begin(); it != all.sessions.end();) {
      auto& files = *it->second;
      bool idle = false;
      {
        std::unique_lock busy(files.busy_, std::try_to_lock);
        idle = it->first != leader && busy && now - files.last_probe_ >= kKeptIdle;
        if (idle) files.close_all();
      }  // unlocked before the registry lets go of them
      it = idle ? all.sessions.erase(it) : std::next(it);
    }
    auto& slot = all.sessions[leader];
    if (!slot) slot = std::make_shared<KeptFiles>();
    files_ = slot;
  }
  // Another probe of the same session meanwhile: this one keeps nothing.
  busy_ = std::unique_lock(files_->busy_, std::try_to_lock);
  if (busy_) ++files_->probe_;
}

KeptFilesHold::~KeptFilesHold() {
  if (!busy_) return;
  if (drop_all_) {
    files_->close_all();
  } else {
    files_->close_unused();
  }
  files_->last_probe_ = Clock::now();
  bool empty = files_->entries_.empty();
  busy_.unlock();
  if (!empty) return;
  // Nothing kept: the session leaves the registry, unless a probe has kept
  // something since.
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  auto it = all.sessions.find(leader_);
  if (it == all.sessions.end() || it->second != files_) return;
  std::unique_lock busy(files_->busy_, std::try_to_lock);
  if (busy && files_->entries_.empty()) all.sessions.erase(it);
}

void release_kept_files(pid_t leader) {
  std::shared_ptr<KeptFiles> files;
  {
    auto& all = registry();
    std::lock_guard lock(all.mutex);
    auto it = all.sessions.find(leader);
    if (it == all.sessions.end()) return;
    files = std::move(it->second);
    all.sessions.erase(it);
  }
  // A probe holding them meanwhile closes them when it ends (the last owner).
  std::unique_lock busy(files->busy_, std::try_to_lock);
  if (busy) files->close_all();
}

std::size_t kept_file_count() { return g_kept.load(); }

std::size_t kept_file_count(pid_t leader) {
  std::shared_ptr<KeptFiles> files;
  {
    auto& all = registry();
    std::lock_guard lock(all.mutex);
    auto it = all.sessions.find(leader);
    if (it == all.sessions.end()) return 0;
    files = it->second;
  }
  // Waits for a probe of that session to end: never to be asked from one.
  std::lock_guard busy(files->busy_);
  return files->entries_.size();
}

}  // namespace quillo::agent::probe
