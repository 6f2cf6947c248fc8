/*
 * Turns a game's candidate paths into a shared PendingIcon, read through the "readGameIcon"
 * channel method. forPaths either returns the cached read or queues a new one, and Pump starts the
 * next queued read when none is running. Try walks the candidates one reply at a time, and Done
 * publishes the result and pumps again.
 */
#include "desktop/app/dashboard/icon_cache.h"

#include <deque>

#include "desktop/app/dashboard/catalogue.h"
#include "desktop/app/dashboard/selections.h"

namespace tarvo::app {

void PendingIcon::Then(std::function<void(const std::optional<channel::Bytes>&)> fn) {
  if (finished_) return fn(icon_);
  waiting_.push_back(std::move(fn));
}

void PendingIcon::Finish(std::optional<channel::Bytes> icon) {
  if (finished_) return;
  // Set before the callbacks run, so a Then made from inside one answers at once instead of
  // joining a list that is no longer drained.
  finished_ = true;
  icon_ = std::move(icon);
  auto waiting = std::move(waiting_);
  for (auto& fn : waiting) fn(icon_);
}

struct WindowsGameIconCache::Shared : std::enable_shared_from_this<Shared> {
  struct Queued {
    std::vector<std::string> candidates;
    std::shared_ptr<PendingIcon> read;
  };
  channel::MethodChannel* windows = nullptr;
  // Least recently used first.
  std::list<std::pair<std::string, std::shared_ptr<PendingIcon>>> order;
  std::unordered_map<std::string, decltype(order)::iterator> index;
  std::deque<Queued> queue;
  bool reading = false;

  void Pump() {
    if (reading || queue.empty()) return;
    reading = true;
    Queued next = std::move(queue.front());
    queue.pop_front();
    Try(std::move(next), 0);
  }

  void Try(Queued q, size_t i) {
    if (i >= q.candidates.size()) return Done(q, std::nullopt);
    std::string path = q.candidates[i];
    // Keeps this state alive until the reply arrives, even if the cache is destroyed first.
    auto self = shared_from_this();
    windows->Invoke("readGameIcon", channel::Value(path),
                    [self, q = std::move(q), i](const channel::MethodResult& r) mutable {
                      // A failing runner ends the read: asking it for the next
                      // candidate would fail the same way.
                      if (r.kind != channel::MethodResult::Kind::kSuccess) return self->Done(q, std::nullopt);
                      const channel::Bytes* bytes = r.value.AsBytes();
                      if (bytes != nullptr && !bytes->empty() && bytes->size() <= kMaxIconBytes) {
                        return self->Done(q, *bytes);
                      }
                      self->Try(std::move(q), i + 1);
                    });
  }

  void Done(const Queued& q, std::optional<channel::Bytes> icon) {
    // Callbacks run while reading is still true, so a forPaths call made from one only queues; the
    // Pump below then starts it.
    q.read->Finish(std::move(icon));
    reading = false;
    Pump();
  }
};

WindowsGameIconCache::WindowsGameIconCache(channel::MethodChannel* windows)
    : shared_(std::make_shared<Shared>()) {
  shared_->windows = windows;
}

size_t WindowsGameIconCache::size() const { return shared_->order.size(); }

std::string WindowsGameIconCache::CacheKey(const std::vector<std::string>& candidates) {
  std::string key;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // The separator keeps lists such as {"ab", "c"} and {"a", "bc"} from sharing a key.
    if (i > 0) key.push_back('\0');
    key += LowerText(candidates[i]);
  }
  return key;
}

std::shared_ptr<PendingIcon> WindowsGameIconCache::forPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  auto candidates = WindowsGameExecutableSelection::normalizeAll(paths);
  // Cut after normalizing, so rejected paths don't use up one of the three places.
  if (candidates.size() > 3) candidates.resize(3);
  if (candidates.empty()) return nullptr;
  std::string key = CacheKey(candidates);
  Shared& s = *shared_;
  if (auto it = s.index.find(key); it != s.index.end()) {
    // Splicing marks the read as most recent and leaves the iterator held in index valid.
    s.order.splice(s.order.end(), s.order, it->second);
    return it->second->second;
  }
  auto read = std::make_shared<PendingIcon>();
  s.queue.push_back({std::move(candidates), read});
  // With 128 entries held, a new key drops the front one. An evicted read that is still queued
  // finishes anyway, as the queue holds its own pointer.
  if (s.order.size() >= kIconCacheSize) {
    s.index.erase(s.order.front().first);
    s.order.pop_front();
  }
  s.order.emplace_back(key, read);
  s.index[key] = std::prev(s.order.end());
  s.Pump();
  return read;
}

}  // namespace tarvo::app
