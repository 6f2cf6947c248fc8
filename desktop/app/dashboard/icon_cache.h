#pragma once
// The icons on the game cards: one read per game at a time from the runner,
// kept for the 128 games asked for most recently, a missing icon included, so
// the runner (which serves one icon request at a time) is never asked twice
// at once nor twice for the same game.

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/channel/method_channel.h"

namespace tarvo::app {

inline constexpr size_t kIconCacheSize = 128;
inline constexpr size_t kMaxIconBytes = 65536;

// One icon read: its bytes (none: no icon) once finished.
class PendingIcon {
 public:
  bool finished() const { return finished_; }
  const std::optional<channel::Bytes>& icon() const { return icon_; }
  // Runs fn with the result, at once when the read has finished.
  void Then(std::function<void(const std::optional<channel::Bytes>&)> fn);
  void Finish(std::optional<channel::Bytes> icon);

 private:
  bool finished_ = false;
  std::optional<channel::Bytes> icon_;
  std::vector<std::function<void(const std::optional<channel::Bytes>&)>> waiting_;
};

class WindowsGameIconCache {
 public:
  explicit WindowsGameIconCache(channel::MethodChannel* windows);

  // The read for a game's paths; nullptr when there is nothing to read.
  std::shared_ptr<PendingIcon> forPaths(const std::vector<std::string>& paths);
  size_t size() const;

  // The lower-cased candidates joined with NUL.
  static std::string CacheKey(const std::vector<std::string>& candidates);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvo::app
