/*
 * Turns the path of a Windows executable into a small PNG of its icon, one request at a time,
 * without holding up the UI thread. Request checks the argument and hands the slow read to Qt's
 * thread pool; the worker then posts to Deliver, which answers. Both sides share one record whose
 * mutex guards the window pointer and the bytes, while pending_ is touched only on the service's
 * thread. Abandon breaks the tie from the UI side, and a late result is then dropped. A failed
 * read is answered as null, not as an error.
 */
#include "desktop/runner/game_icon.h"

#include <QBuffer>
#include <QImage>
#include <QMetaObject>
#include <QThreadPool>

#include "base/strings.h"

namespace tarvo::runner {

bool IsAcceptableIconPath(const std::string& path, const platform::DriveMap& drives) {
  // Seven is the shortest form, "X:\" plus ".exe"; the lower bound also keeps the fixed indexes
  // and the substr below in range.
  if (path.size() < 7 || path.size() > 259) return false;
  if (path[1] != ':' || path[2] != '\\') return false;
  // The search starts at index 2, past the drive's own colon, and the explicit length 3 keeps the
  // NUL in the set.
  if (path.find_first_of(std::string_view(":/\0", 3), 2) != std::string::npos) return false;
  if (path.find('\0') != std::string::npos) return false;
  if (!EqualFold(std::string_view(path).substr(path.size() - 4), ".exe")) return false;
  return drives.Find(path[0]) != nullptr;
}

std::vector<uint8_t> EncodeIconPng(const platform::PeIcon& icon) {
  QImage image;
  if (!icon.png.empty()) {
    if (icon.png.size() > static_cast<size_t>(INT32_MAX)) return {};
    image.loadFromData(icon.png.data(), static_cast<int>(icon.png.size()), "PNG");
  } else if (icon.width > 0 && icon.height > 0 &&
             icon.pixels.size() == static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height)) {
    image = QImage(icon.width, icon.height, QImage::Format_ARGB32);
    for (int y = 0; y < icon.height; ++y) {
      std::copy_n(icon.pixels.data() + static_cast<size_t>(y) * icon.width, icon.width,
                  reinterpret_cast<uint32_t*>(image.scanLine(y)));
    }
  }
  if (image.isNull() || image.width() < 1 || image.height() < 1) return {};
  // Only shrinks: 128 by 32 becomes 64 by 16, while 16 by 16 stays as it is.
  if (image.width() > kMaxIconSide || image.height() > kMaxIconSide) {
    image = image.scaled(kMaxIconSide, kMaxIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  if (image.width() < 1 || image.height() < 1) return {};
  image = image.convertToFormat(QImage::Format_ARGB32);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  if (png.size() < 1 || static_cast<size_t>(png.size()) > kMaxIconPngBytes) return {};
  return std::vector<uint8_t>(png.begin(), png.end());
}

std::vector<uint8_t> ReadGameIconPng(const std::string& path) {
  auto drives = platform::ReadDriveMap();
  if (!drives.ok() || !IsAcceptableIconPath(path, *drives)) return {};
  auto local = platform::WindowsToLinuxPath(*drives, path);
  if (!local) return {};
  // The file is read under its final path, which must pass the same test.
  auto icon = platform::ReadPeIconFile(*local, [&](const std::string& final_path) {
    auto windows = platform::LinuxToWindowsPath(*drives, final_path);
    return windows && IsAcceptableIconPath(*windows, *drives);
  });
  if (!icon.ok()) return {};
  return EncodeIconPng(*icon);
}

GameIconService::GameIconService() = default;

GameIconService::~GameIconService() { Abandon(); }

void GameIconService::Abandon() {
  if (!pending_) return;
  {
    std::lock_guard lock(pending_->mu);
    // The worker posts under the same lock, so this waits at most for a post, not for the icon
    // read, which runs unlocked.
    pending_->window = nullptr;
  }
  pending_.reset();
}

void GameIconService::Request(const channel::Value& argument, channel::Reply reply) {
  const std::string* path = argument.AsText();
  if (pending_ || path == nullptr || path->empty() || path->size() >= kMaxIconPathBytes ||
      !IsValidUtf8(*path)) {
    reply.Success();
    return;
  }
  auto record = std::make_shared<PendingGameIcon>();
  record->window = this;
  record->reply.emplace(std::move(reply));
  pending_ = record;
  // The path is copied because the argument belongs to the caller and may be gone when the worker
  // runs.
  QThreadPool::globalInstance()->start([record, path = *path] {
    std::vector<uint8_t> bytes = ReadGameIconPng(path);
    // The lock orders this against the service's going: nothing is posted to
    // a service that is gone.
    std::lock_guard lock(record->mu);
    if (record->window == nullptr) return;
    record->bytes = std::move(bytes);
    GameIconService* service = record->window;
    QMetaObject::invokeMethod(
        service, [service, record] { service->Deliver(record); }, Qt::QueuedConnection);
  });
}

void GameIconService::Deliver(const std::shared_ptr<PendingGameIcon>& record) {
  // Only the request still pending here: one let go of is never answered.
  if (!record || pending_ != record) return;
  // Freed before the reply is sent, so that a Request made from the answer itself is not refused
  // as a second one.
  pending_.reset();
  std::vector<uint8_t> bytes;
  std::optional<channel::Reply> reply;
  {
    std::lock_guard lock(record->mu);
    bytes = std::move(record->bytes);
    reply = std::move(record->reply);
  }
  if (!reply) return;
  if (bytes.empty()) {
    reply->Success();
  } else {
    reply->Success(channel::Value(channel::Bytes(std::move(bytes))));
  }
}

}  // namespace tarvo::runner
