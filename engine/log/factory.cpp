/*
 * Formats log calls into lines on the calling thread and, when observable, passes plain entries to
 * subscribers through a second path. A call on an ObservableLogger reaches
 * DefaultFactory::LogTagged, which picks the level, formats, and hands the line to Emit for the
 * file or the writer. The same call puts an Entry on a bounded queue, which one dispatcher thread
 * fans out to the subscriptions. Start has to run before a file output receives lines. Close shuts
 * the file and the queue, while the thread is joined only when the factory is destroyed, and that
 * waits for the last logger to let go.
 */
#include "engine/log/factory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::log {
namespace {

using std::chrono::system_clock;

// Taken during static initialisation, so StdLogger's elapsed seconds count from program start
// rather than from its first use.
const system_clock::time_point kProgramStart = system_clock::now();

// The factory's own queue: many producers that never wait, one consumer.
class EntryQueue {
 public:
  // With 128 entries waiting for the dispatcher, the next one is lost to subscribers, though its
  // line is still written.
  static constexpr size_t kCapacity = 128;

  // Drops the entry silently when closed or full, so a logging call never waits for the dispatcher
  // to catch up.
  void Offer(Entry entry) {
    std::lock_guard lock(mu_);
    if (closed_ || entries_.size() >= kCapacity) return;
    entries_.push_back(std::move(entry));
    cv_.notify_one();
  }

  // After Close the consumer gets nothing more, queued entries included.
  std::optional<Entry> Pop() {
    std::unique_lock lock(mu_);
    // The closed_ half of the condition is what lets Close wake a consumer that is waiting on an
    // empty queue.
    cv_.wait(lock, [&] { return closed_ || !entries_.empty(); });
    if (closed_) return std::nullopt;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }

  // False when it was closed already.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    entries_.clear();
    // The dispatcher may be asleep in Pop; without this wake-up the factory's destructor would
    // hang in join.
    cv_.notify_all();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  bool closed_ = false;
};

// The log file: a sink until opened; its lock also keeps lines whole.
class FileWriter {
 public:
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens before taking the lock, so a slow open does not hold up loggers, and a failed one leaves
  // the current descriptor in place.
  Error Open(const std::string& path) {
    // O_APPEND keeps what the file already holds, O_CLOEXEC keeps the descriptor out of programs
    // started later, and the umask may narrow 0644.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Errorf("open {}: {}", path, strerror(errno));
    std::lock_guard lock(mu_);
    // A repeated Open replaces the descriptor; the old one would leak otherwise.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    opened_ = true;
    return {};
  }

  // Holds the lock until the whole line is out. If write takes 60 bytes of a 100-byte line, the
  // next pass sends the other 40 with no other thread's line in between.
  void Write(std::string_view data) {
    std::lock_guard lock(mu_);
    while (fd_ >= 0 && !data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a failed write is dropped
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Stays true after Close, unlike fd_ >= 0. The factory uses it to skip a file that never opened,
  // yet still report a second close of one that did.
  bool Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

  Error Close(const std::string& path) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Errorf("close {}: file already closed", path);
    int rc = ::close(fd_);
    // Forgotten even when close fails: the number may already belong to another file, so a retry
    // could close that one.
    fd_ = -1;
    if (rc != 0) return Errorf("close {}: {}", path, strerror(errno));
    return {};
  }

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  bool opened_ = false;
};

Error ErrInvalidArgument() { return Error::New("invalid argument"); }

// Declared early because the logger points at the factory and the factory creates loggers; the
// logger's methods are therefore defined below both classes.
class DefaultFactory;

// A tagged logger; the factory owns every piece of state.
class ObservableLogger final : public ContextLogger, public ObservableFactory {
 public:
  ObservableLogger(std::shared_ptr<DefaultFactory> factory, std::string tag)
      : factory_(std::move(factory)), tag_(std::move(tag)) {}

  bool Enabled(uint8_t level) const override;
  void Log(const ContextPtr& ctx, uint8_t level, std::string_view message) override;

  ::corvane::Error Close() override;
  uint8_t Level() const override;
  std::shared_ptr<ContextLogger> Logger() override;
  std::shared_ptr<ContextLogger> NewLogger(std::string tag) override;
  void SetLevel(uint8_t level) override;
  ::corvane::Error Start() override;
  Result<SubscriptionPtr> Subscribe() override;
  void UnSubscribe(const SubscriptionPtr& subscription) override;

 private:
  // Shared ownership: the factory, its thread and its open file last as long as any logger made
  // from it.
  std::shared_ptr<DefaultFactory> factory_;
  std::string tag_;
};

// Has to be owned by a shared_ptr, since NewLogger calls shared_from_this; NewDefaultFactory sees
// to that.
class DefaultFactory final : public ObservableFactory,
                             public ContextLogger,
                             public std::enable_shared_from_this<DefaultFactory> {
 public:
  DefaultFactory(ContextPtr ctx, Formatter formatter, std::shared_ptr<Writer> writer, std::string file_path,
                 std::shared_ptr<PlatformWriter> platform_writer, bool need_observable)
      : ctx_(std::move(ctx)),
        formatter_(std::move(formatter)),
        writer_(std::move(writer)),
        file_path_(std::move(file_path)),
        platform_writer_(std::move(platform_writer)),
        need_observable_(need_observable) {
    // Read from the member because the parameter has been moved from. Only these two settings are
    // changed, so the caller's colour and timestamp choices do not reach the platform writer.
    platform_formatter_.base_time = formatter_.base_time;
    platform_formatter_.disable_line_break = true;
    if (need_observable_) dispatcher_ = std::thread([this] { Dispatch(); });
  }

  ~DefaultFactory() override {
    // Close comes first, as it makes Pop return nullopt and so ends the thread that join waits
    // for.
    queue_.Close();
    if (dispatcher_.joinable()) dispatcher_.join();
  }

  // Less severe levels have larger numbers. A platform writer or observability makes this true for
  // every level, since those outputs ignore the threshold.
  bool Enabled(uint8_t level) const override {
    // The override can only lower severity, so it cannot admit what this refuses.
    return level <= level_.load(std::memory_order_relaxed) || platform_writer_ || need_observable_;
  }

  void Log(const ContextPtr& ctx, uint8_t level, std::string_view message) override {
    LogTagged(ctx, level, {}, message);
  }

  void LogTagged(const ContextPtr& ctx, uint8_t level, std::string_view tag, std::string_view message) {
    // Applied before any decision, so the threshold, the line and the published entry agree on one
    // level.
    level = OverrideLevelFromContext(level, ctx);
    // Loaded once, so a concurrent SetLevel cannot change the outcome between the checks below.
    uint8_t admitted = level_.load(std::memory_order_relaxed);
    if (level > admitted && !platform_writer_ && !need_observable_) return;
    auto now = system_clock::now();
    if (need_observable_) {
      auto [line, simple] = formatter_.FormatWithSimple(ctx, level, tag, message, now);
      // Only the written line is subject to the threshold. With the factory at warn, an info entry
      // skips Emit but is still offered to subscribers.
      if (level <= admitted) Emit(level, line);
      queue_.Offer(Entry{level, std::move(simple)});
    } else if (level <= admitted) {
      Emit(level, formatter_.Format(ctx, level, tag, message, now));
    }
    if (platform_writer_) {
      platform_writer_->WriteMessage(level, platform_formatter_.Format(ctx, level, tag, message, now));
    }
  }

  ::corvane::Error Start() override {
    // Other outputs need no opening, so their lines are written even if Start is never called.
    if (file_path_.empty()) return {};
    return file_.Open(file_path_);
  }

  ::corvane::Error Close() override {
    // Both steps run and their errors are joined, so a file that fails to close does not leave the
    // queue open.
    std::vector<::corvane::Error> errors;
    if (!file_path_.empty() && file_.Opened()) errors.push_back(file_.Close(file_path_));
    // Runs for factories that are not observable too, which is why a second Close fails whatever
    // the output is.
    if (!queue_.Close()) errors.push_back(::corvane::Error::New("file already closed"));
    return Join(errors);
  }

  uint8_t Level() const override { return level_.load(std::memory_order_relaxed); }
  void SetLevel(uint8_t level) override { level_.store(level, std::memory_order_relaxed); }

  std::shared_ptr<ContextLogger> Logger() override { return NewLogger({}); }
  std::shared_ptr<ContextLogger> NewLogger(std::string tag) override {
    return std::make_shared<ObservableLogger>(shared_from_this(), std::move(tag));
  }

  Result<SubscriptionPtr> Subscribe() override {
    if (!need_observable_) return ErrInvalidArgument();
    auto subscription = std::make_shared<Subscription>();
    // The same lock covers the end of Dispatch, so a subscription is either in the list for the
    // final Fire or sees dispatch_ended_ here; none is left waiting.
    std::lock_guard lock(observer_mu_);
    if (dispatch_ended_) {
      // Nothing will ever arrive; do not leave the subscriber waiting.
      subscription->Fire();
    } else {
      subscriptions_.push_back(subscription);
    }
    return subscription;
  }

  // A subscription that is not in the list, such as one removed before, is ignored.
  void UnSubscribe(const SubscriptionPtr& subscription) override {
    std::lock_guard lock(observer_mu_);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
      if (*it == subscription) {
        subscriptions_.erase(it);
        subscription->Fire();
        return;
      }
    }
  }

 private:
  void Emit(uint8_t level, const std::string& line) {
    if (level == LevelPanic) {
      // Unrecoverable: the line is the failure's message and goes nowhere else.
      [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      abort();
    }
    // The path decides, not whether the file is open: before Start or after Close the line is
    // dropped and does not fall back to writer_.
    if (!file_path_.empty()) {
      file_.Write(line);
    } else if (writer_) {
      (void)writer_->Write(line);
    }
    // Runs after the line has been handed over. _exit skips destructors and exit handlers, so
    // nothing else is flushed or joined.
    if (level == LevelFatal) _exit(1);
  }

  void Dispatch() {
    while (auto entry = queue_.Pop()) {
      // Held for the whole fan-out, which stays short because Offer never waits for a reader; a
      // full subscription just misses the entry.
      std::lock_guard lock(observer_mu_);
      for (const auto& s : subscriptions_) {
        if (!s->Done()) s->Offer(*entry);
      }
    }
    // Firing and setting the flag happen under one lock, so no subscriber can join in between and
    // be missed.
    std::lock_guard lock(observer_mu_);
    for (const auto& s : subscriptions_) s->Fire();
    dispatch_ended_ = true;
  }

  ContextPtr ctx_;
  const Formatter formatter_;
  Formatter platform_formatter_;
  std::shared_ptr<Writer> writer_;
  const std::string file_path_;
  FileWriter file_;
  const std::shared_ptr<PlatformWriter> platform_writer_;
  const bool need_observable_;
  // Relaxed order is enough: the level guards no other data, and a call racing with SetLevel may
  // use either value.
  std::atomic<uint8_t> level_{LevelTrace};
  EntryQueue queue_;

  // Guards subscriptions_ and dispatch_ended_, which the dispatcher shares with Subscribe and
  // UnSubscribe.
  std::mutex observer_mu_;
  std::vector<SubscriptionPtr> subscriptions_;
  bool dispatch_ended_ = false;
  std::thread dispatcher_;  // last: started after everything it reads exists
};

bool ObservableLogger::Enabled(uint8_t level) const { return factory_->Enabled(level); }
void ObservableLogger::Log(const ContextPtr& ctx, uint8_t level, std::string_view message) {
  factory_->LogTagged(ctx, level, tag_, message);
}
::corvane::Error ObservableLogger::Close() { return factory_->Close(); }
uint8_t ObservableLogger::Level() const { return factory_->Level(); }
std::shared_ptr<ContextLogger> ObservableLogger::Logger() { return factory_->Logger(); }
// The new tag replaces this logger's own; tags do not nest.
std::shared_ptr<ContextLogger> ObservableLogger::NewLogger(std::string tag) {
  return factory_->NewLogger(std::move(tag));
}
void ObservableLogger::SetLevel(uint8_t level) { factory_->SetLevel(level); }
::corvane::Error ObservableLogger::Start() { return factory_->Start(); }
Result<SubscriptionPtr> ObservableLogger::Subscribe() { return factory_->Subscribe(); }
void ObservableLogger::UnSubscribe(const SubscriptionPtr& subscription) {
  factory_->UnSubscribe(subscription);
}

// Serves as its own logger, so every Logger or NewLogger call returns the same object and no tag
// is kept.
class NopFactory final : public ObservableFactory,
                         public ContextLogger,
                         public std::enable_shared_from_this<NopFactory> {
 public:
  bool Enabled(uint8_t) const override { return false; }
  void Log(const ContextPtr&, uint8_t, std::string_view) override {}
  ::corvane::Error Start() override { return {}; }
  ::corvane::Error Close() override { return {}; }
  uint8_t Level() const override { return LevelTrace; }
  void SetLevel(uint8_t) override {}
  std::shared_ptr<ContextLogger> Logger() override { return shared_from_this(); }
  std::shared_ptr<ContextLogger> NewLogger(std::string) override { return shared_from_this(); }
  Result<SubscriptionPtr> Subscribe() override { return ErrInvalidArgument(); }
  void UnSubscribe(const SubscriptionPtr&) override {}
};

}  // namespace

// Unlike EntryQueue::Pop, hands out what is queued even after Fire: with three entries left, three
// calls succeed and the fourth returns nullopt.
std::optional<Entry> Subscription::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || !entries_.empty(); });
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  return e;
}

// Gives nullopt both on timeout and once done and drained; Done tells the two apart. A zero
// timeout polls.
std::optional<Entry> Subscription::ReceiveFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return done_ || !entries_.empty(); });
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  return e;
}

bool Subscription::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

// A full queue refuses the new entry and keeps the old ones, so a slow reader sees the earliest
// 64.
bool Subscription::Offer(Entry entry) {
  std::lock_guard lock(mu_);
  if (done_ || entries_.size() >= kCapacity) return false;
  entries_.push_back(std::move(entry));
  cv_.notify_one();
  return true;
}

bool Subscription::Fire() {
  std::lock_guard lock(mu_);
  if (done_) return false;
  done_ = true;
  cv_.notify_all();
  return true;
}

std::shared_ptr<ObservableFactory> NewDefaultFactory(ContextPtr ctx, Formatter formatter,
                                                     std::shared_ptr<Writer> writer, std::string file_path,
                                                     std::shared_ptr<PlatformWriter> platform_writer,
                                                     bool need_observable) {
  return std::make_shared<DefaultFactory>(std::move(ctx), std::move(formatter), std::move(writer),
                                          std::move(file_path), std::move(platform_writer), need_observable);
}

std::shared_ptr<ObservableFactory> NewNOPFactory() { return std::make_shared<NopFactory>(); }

Result<std::shared_ptr<ObservableFactory>> New(Options options) {
  const auto& settings = options.options;
  // Checked before the level is parsed, so a disabled configuration with a bad level name still
  // succeeds.
  if (settings.disabled) return NewNOPFactory();

  std::shared_ptr<Writer> writer;
  std::string file_path;
  if (settings.output.empty()) {
    writer = options.default_writer ? options.default_writer : StderrWriter();
  } else if (settings.output == "stderr") {
    writer = StderrWriter();
  } else if (settings.output == "stdout") {
    writer = StdoutWriter();
  } else {
    file_path = settings.output;
  }
  bool to_file = !file_path.empty();

  Formatter formatter;
  // A time_point equal to the clock's epoch counts as unset.
  formatter.base_time =
      options.base_time == system_clock::time_point{} ? system_clock::now() : options.base_time;
  formatter.disable_colors = settings.disable_color || to_file;
  // Files carry no time unless asked, as in "INFO to file", while a console line keeps the elapsed
  // seconds, as in "WARN[0000] console".
  formatter.disable_timestamp = to_file && !settings.timestamp;
  formatter.full_timestamp = settings.timestamp;
  formatter.timestamp_format = DefaultTimestampFormat;

  uint8_t level = LevelTrace;
  if (!settings.level.empty()) {
    auto parsed = ParseLevel(settings.level);
    if (!parsed) return Wrap(parsed.error(), "parse log level");
    level = *parsed;
  }
  auto factory =
      NewDefaultFactory(options.context, std::move(formatter), std::move(writer), std::move(file_path),
                        std::move(options.platform_writer), options.observable);
  // Needed because the factory starts at trace. A file output is not open yet at this point; that
  // waits for Start.
  factory->SetLevel(level);
  return factory;
}

ContextLogger& StdLogger() {
  // Never destroyed: code may log while the process tears down.
  static const std::shared_ptr<ContextLogger>* const logger = [] {
    Formatter formatter;
    formatter.base_time = kProgramStart;
    // The local factory pointer goes away, but the logger returned by Logger keeps the factory
    // alive. Not being observable, it starts no thread.
    auto factory = NewDefaultFactory(Context::Background(), formatter, StderrWriter(), {}, nullptr, false);
    return new std::shared_ptr<ContextLogger>(factory->Logger());
  }();
  return **logger;
}

}  // namespace corvane::log
