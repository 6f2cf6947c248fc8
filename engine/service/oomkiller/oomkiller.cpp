#include "engine/service/oomkiller/oomkiller.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/adapter/service_map.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_free_bytes();
#endif

namespace corvane::oomkiller {

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDefaultSafetyMargin = 5 * kMiB;
constexpr Duration kDefaultMinInterval = 500ms;
constexpr Duration kDefaultMaxInterval = 10s;
constexpr int64_t kDefaultChecksBeforeLimit = 4;

// The guard glibc puts below the stacks it maps for new threads; a thread's
// stack is told from other anonymous memory by that guard just beneath it.
uint64_t DefaultGuardSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getguardsize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size != 0 ? size : static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t ResidentBytes(uint64_t start, uint64_t end, uint64_t page, std::vector<unsigned char>& flags) {
  constexpr uint64_t kPagesPerCall = 64 * 1024;
  uint64_t resident = 0;
  for (uint64_t at = start; at < end;) {
    const uint64_t pages = std::min((end - at) / page, kPagesPerCall);
    if (pages == 0) break;
    flags.resize(pages);
    // A thread that exits meanwhile may take its stack with it: what is gone
    // is not held.
    if (mincore(reinterpret_cast<void*>(at), pages * page, flags.data()) != 0) return resident;
    for (unsigned char f : flags) resident += (f & 1) * page;
    at += pages * page;
  }
  return resident;
}

// Pages of thread stacks that are resident: what the threads have used, not
// the reservation each got when made.
uint64_t ResidentStackBytes(std::istream& maps) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t guard = DefaultGuardSize();
  std::vector<unsigned char> flags;
  uint64_t total = 0;
  // Where the mapping just before the current one ends, when it was a guard.
  uint64_t guard_end = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    uint64_t start = 0, end = 0;
    char dash = 0;
    std::string perms, offset, device, path;
    uint64_t inode = 0;
    fields >> std::hex >> start >> dash >> end >> perms >> offset >> device >> std::dec >> inode;
    if (!fields || dash != '-') continue;
    fields >> path;
    // Newer C libraries may name their anonymous mappings.
    const bool anonymous = inode == 0 && (path.empty() || path == "[stack]" || path.rfind("[anon:", 0) == 0);
    const bool writable = perms.size() >= 2 && perms[0] == 'r' && perms[1] == 'w';
    if (anonymous && writable && (path == "[stack]" || (guard_end != 0 && guard_end == start)))
      total += ResidentBytes(start, end, page, flags);
    const bool is_guard =
        anonymous && path != "[stack]" && perms.rfind("---", 0) == 0 && end - start == guard;
    guard_end = is_guard ? end : 0;
  }
  return total;
}

}  // namespace

void OOMKillerServiceOptions::Fields(option::FieldVisitor& v) {
  v.Field("memory_limit", memory_limit);
  v.Field("safety_margin", safety_margin);
  v.Field("min_interval", min_interval);
  v.Field("max_interval", max_interval);
  v.Field("checks_before_limit", checks_before_limit);
}

Result<TimerConfig> BuildTimerConfig(const OOMKillerServiceOptions& options) {
  TimerConfig config;
  config.memory_limit = options.memory_limit.value;
  config.safety_margin =
      options.safety_margin.value == 0 ? kDefaultSafetyMargin : options.safety_margin.value;
  config.min_interval = options.min_interval;
  if (config.min_interval == Duration::zero()) {
    config.min_interval = kDefaultMinInterval;
  } else if (config.min_interval < Duration::zero()) {
    return Error::New("min_interval must be greater than 0");
  }
  config.max_interval = options.max_interval;
  if (config.max_interval == Duration::zero()) {
    config.max_interval = kDefaultMaxInterval;
  } else if (config.max_interval < Duration::zero()) {
    return Error::New("max_interval must be greater than 0");
  }
  if (config.max_interval < config.min_interval)
    return Error::New("max_interval must be greater than or equal to min_interval");
  config.checks_before_limit = options.checks_before_limit;
  if (config.checks_before_limit == 0) {
    config.checks_before_limit = kDefaultChecksBeforeLimit;
  } else if (config.checks_before_limit < 0) {
    return Error::New("checks_before_limit must be greater than 0");
  }
  return config;
}

Duration NextInterval(const TimerConfig& config, uint64_t usage, int64_t growth, Duration last_interval) {
  const bool reached = usage >= config.memory_limit;
  if (reached || growth <= 0 || config.checks_before_limit <= 0) return config.max_interval;
  const uint64_t remaining = config.memory_limit - usage;
  const double until_limit = static_cast<double>(remaining) / static_cast<double>(growth) *
                             static_cast<double>(last_interval.count());
  // A growth of a few bytes against a limit far away makes a figure no
  // duration can hold; it is clamped to the maximum below anyway.
  Duration interval = until_limit >= 9.2e18 ? Duration::max() : Duration(static_cast<int64_t>(until_limit));
  interval /= config.checks_before_limit;
  if (interval < config.min_interval) interval = config.min_interval;
  if (interval > config.max_interval) interval = config.max_interval;
  return interval;
}

uint64_t ProcessMemoryUsage() {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizer its allocator holds the heap; the C library's figures
  // would show almost nothing.
  const uint64_t heap = __sanitizer_get_current_allocated_bytes() + __sanitizer_get_free_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  const uint64_t heap = mi.arena + mi.hblkhd;
#endif
  std::ifstream maps("/proc/self/maps");
  return heap + ResidentStackBytes(maps);
}

void ReleaseFreeMemory() { malloc_trim(0); }

Service::Service(asio::any_io_executor executor, std::shared_ptr<log::ContextLogger> logger, std::string tag,
                 TimerConfig config, Hooks hooks)
    : executor_(std::move(executor)),
      logger_(std::move(logger)),
      tag_(std::move(tag)),
      config_(config),
      hooks_(std::move(hooks)) {}

Error Service::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return Error();
  if (config_.memory_limit == 0)
    return Error::New("memory pressure monitoring is not available on this platform without memory_limit");
  {
    std::lock_guard lock(access_);
    if (!timer_) {
      previous_usage_ = hooks_.usage();
      last_interval_ = config_.min_interval;
      timer_ = std::make_unique<asio::steady_timer>(executor_);
      Arm(config_.min_interval);
    }
  }
  logger_->Info("started memory monitor with limit: ", config_.memory_limit / kMiB, " MiB");
  return Error();
}

// Called under access_ with a live timer.
void Service::Arm(Duration after) {
  timer_->expires_after(after);
  std::weak_ptr<Service> weak = weak_from_this();
  asio::steady_timer* armed = timer_.get();
  timer_->async_wait([weak, armed](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    // The poll takes the lock and may reset the network: it runs as a task
    // of its own rather than inside the timer's completion.
    asio::post(self->executor_, [weak, armed] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->access_);
        if (s->timer_.get() == armed) s->Poll();
      }
    });
  });
}

// Called under access_ with a live timer.
void Service::Poll() {
  const uint64_t usage = hooks_.usage();
  const int64_t growth = static_cast<int64_t>(usage) - static_cast<int64_t>(previous_usage_);
  previous_usage_ = usage;
  if (usage >= config_.memory_limit) {
    logger_->Error("memory threshold reached, usage: ", usage / kMiB, " MiB, resetting network");
    if (hooks_.reset_network) hooks_.reset_network();
    if (hooks_.release) hooks_.release();
  }
  last_interval_ = NextInterval(config_, usage, growth, last_interval_);
  Arm(last_interval_);
}

Error Service::Close() {
  std::unique_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(access_);
    timer = std::move(timer_);
  }
  // Cancelled outside the lock; the pending wait then finds no timer of its own.
  if (timer) {
    timer->cancel();
    auto* raw = timer.release();
    // Destroyed on its executor, where its handlers run.
    asio::post(executor_, [raw] { delete raw; });
  }
  return Error();
}

Duration Service::LastInterval() {
  std::lock_guard lock(access_);
  return last_interval_;
}

Result<adapter::ServicePtr> NewService(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                       const std::string& tag, OOMKillerServiceOptions options) {
  auto config = BuildTimerConfig(options);
  if (!config) return config.error();
  auto io = adapter::LookupService<asio::io_context>(ctx);
  if (!io) return Error::New("missing io_context");
  Hooks hooks;
  std::weak_ptr<adapter::Router> router = adapter::LookupService<adapter::Router>(ctx);
  hooks.reset_network = [router] {
    if (auto r = router.lock()) r->ResetNetwork();
  };
  return adapter::ServicePtr(
      std::make_shared<Service>(io->get_executor(), std::move(logger), tag, *config, std::move(hooks)));
}

}  // namespace corvane::oomkiller
