#pragma once
// Log factories: they turn entries into lines for a writer, publish them to
// subscribers when observable, and hand out tagged loggers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/log/format.h"
#include "engine/log/id.h"
#include "engine/log/level.h"
#include "engine/log/logger.h"
#include "engine/log/writer.h"

namespace corvane::log {

// What subscribers receive: the plain message, without level word, time,
// colour or line feed.
struct Entry {
  uint8_t level = 0;
  std::string message;
};

// A bounded queue of entries with a one-shot done signal. The factory offers
// entries without waiting; a full queue loses them.
class Subscription {
 public:
  static constexpr size_t kCapacity = 64;

  // The next entry, waiting for one; nullopt once done and nothing is left.
  std::optional<Entry> Receive();
  // As Receive, giving up after timeout.
  std::optional<Entry> ReceiveFor(std::chrono::nanoseconds timeout);
  bool Done() const;

  // Factory side.
  bool Offer(Entry entry);
  // False when it had fired already.
  bool Fire();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  bool done_ = false;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

class Factory {
 public:
  virtual ~Factory() = default;
  virtual ::corvane::Error Close() = 0;
  virtual uint8_t Level() const = 0;
  // A logger with an empty tag.
  virtual std::shared_ptr<ContextLogger> Logger() = 0;
  // A logger whose lines start with "tag: ".
  virtual std::shared_ptr<ContextLogger> NewLogger(std::string tag) = 0;
  virtual void SetLevel(uint8_t level) = 0;
  // Opens the log file when the output is a file.
  virtual ::corvane::Error Start() = 0;
};

class ObservableFactory : public Factory {
 public:
  virtual Result<SubscriptionPtr> Subscribe() = 0;
  virtual void UnSubscribe(const SubscriptionPtr& subscription) = 0;
};

struct Options {
  ContextPtr context;
  // The configuration's "log" section.
  struct Settings {
    bool disabled = false;
    std::string level;   // empty: trace
    std::string output;  // "", "stderr", "stdout" or a file path (case-sensitive)
    bool timestamp = false;
    bool disable_color = false;  // set by code only
  } options;
  bool observable = false;                          // publish entries to subscribers
  std::shared_ptr<Writer> default_writer;           // for an empty output; stderr when absent
  std::chrono::system_clock::time_point base_time;  // origin of short timestamps; now when unset
  std::shared_ptr<PlatformWriter> platform_writer;  // optional
};

// A factory for the configuration; the no-op factory when disabled. Fails with
// "parse log level: unknown log level: <name>".
Result<std::shared_ptr<ObservableFactory>> New(Options options);

// A factory at level trace. A non-empty file_path makes the factory drop lines
// until Start opens that file in append mode; writer is used otherwise.
std::shared_ptr<ObservableFactory> NewDefaultFactory(ContextPtr ctx, Formatter formatter,
                                                     std::shared_ptr<Writer> writer, std::string file_path,
                                                     std::shared_ptr<PlatformWriter> platform_writer,
                                                     bool need_observable);

// Drops everything; Subscribe fails with "invalid argument".
std::shared_ptr<ObservableFactory> NewNOPFactory();

// The process-wide logger for code without a factory: stderr, colours, short
// timestamps from program start, level trace.
ContextLogger& StdLogger();

template <typename... Args>
void InfoContext(const ContextPtr& ctx, const Args&... args) {
  StdLogger().InfoContext(ctx, args...);
}

template <typename... Args>
void WarnContext(const ContextPtr& ctx, const Args&... args) {
  StdLogger().WarnContext(ctx, args...);
}

}  // namespace corvane::log
