#pragma once
// Game icons for the UI: the executable's icon, scaled to at most 64 by 64
// pixels and encoded as PNG. Only plain local executables on fixed drives are
// read. Extraction and encoding are slow (a large file, Qt's scaler), so the
// channel runs them on Qt's thread pool and answers on the UI thread.

#include <QObject>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/channel/method_channel.h"
#include "platform/drives.h"
#include "platform/pe_icon.h"

namespace tarvo::runner {

inline constexpr size_t kMaxIconPathBytes = 1040;  // exclusive
inline constexpr int kMaxIconSide = 64;
inline constexpr size_t kMaxIconPngBytes = 65536;

// "X:\...\name.exe" of 7 to 259 characters, nothing after the root that is ":"
// or "/" (or NUL), on a fixed drive of the map.
bool IsAcceptableIconPath(const std::string& path, const platform::DriveMap& drives);

// The PNG of the executable's icon at path; empty on any failure.
std::vector<uint8_t> ReadGameIconPng(const std::string& path);

// Scales the icon to fit 64 by 64 and encodes it; empty when the result is not
// 1 to 65,536 bytes.
std::vector<uint8_t> EncodeIconPng(const platform::PeIcon& icon);

// One icon request at a time. Lives on the UI thread; when it goes, a pending
// request is left unanswered and its result dropped.
class GameIconService : public QObject {
 public:
  GameIconService();
  ~GameIconService() override;

  // Answers null at once for a second request while one is pending, for an
  // argument that is not a text, is empty, is 1,040 bytes or longer or is not
  // UTF-8; else answers later on this object's thread.
  void Request(const channel::Value& argument, channel::Reply reply);
  // Lets go of a pending request: it is never answered and its result is
  // dropped. For the window's end, when the service may outlive it briefly.
  void Abandon();

 private:
  struct PendingGameIcon {
    std::mutex mu;
    GameIconService* window = nullptr;  // cleared when the service goes
    std::vector<uint8_t> bytes;
    std::optional<channel::Reply> reply;
  };
  void Deliver(const std::shared_ptr<PendingGameIcon>& record);

  std::shared_ptr<PendingGameIcon> pending_;
};

}  // namespace tarvo::runner
