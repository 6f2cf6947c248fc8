#include "platform/power.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/sys_error.h"

namespace tarvo::platform {
namespace {

// The login manager announces sleep with PrepareForSleep(true) and the wake-up
// with PrepareForSleep(false); it does not tell what woke the system, so every
// wake-up counts as automatic.
constexpr const char* kMatch =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";

class LogindPowerListener final : public PowerListener {
 public:
  LogindPowerListener(sd_bus* bus, Callback cb) : bus_(bus), callback_(std::move(cb)) {}
  ~LogindPowerListener() override {
    Close();
    if (slot_ != nullptr) sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
    if (wake_ >= 0) ::close(wake_);
  }

  Error Start() override {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return Error::New("power listener already started");
    int rc = sd_bus_add_match(bus_, &slot_, kMatch, &LogindPowerListener::OnSignal, this);
    if (rc < 0) return SysError("add PrepareForSleep match", -rc);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return SysError("eventfd", errno);
    started_ = true;
    thread_ = std::thread([this] { Loop(); });
    return {};
  }

  Error Close() override {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      if (wake_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof(one));
      }
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    return {};
  }

 private:
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindPowerListener*>(userdata);
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    if (!self->closed_.load())
      self->callback_(sleeping ? PowerEvent::kSuspend : PowerEvent::kResumeAutomatic);
    return 0;
  }

  void Loop() {
    for (;;) {
      int rc;
      do {
        rc = sd_bus_process(bus_, nullptr);
      } while (rc > 0 && !closed_.load());
      if (rc < 0 || closed_.load()) return;  // the bus went away or we were closed
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {wake_, POLLIN, 0}};
      uint64_t usec = 0;
      int timeout = -1;
      if (sd_bus_get_timeout(bus_, &usec) > 0 && usec != UINT64_MAX) {
        timeout = static_cast<int>(std::min<uint64_t>(usec / 1000 + 1, 60000));
      }
      rc = ::poll(fds, 2, timeout);
      if (rc < 0 && errno != EINTR) return;
      if (rc > 0 && (fds[1].revents & POLLIN) != 0) return;
    }
  }

  sd_bus* bus_;
  Callback callback_;
  sd_bus_slot* slot_ = nullptr;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  bool started_ = false;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<PowerListener>> NewPowerListener(PowerListener::Callback callback) {
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_system(&bus);
  if (rc < 0) return SysError("connect to the system bus", -rc);
  return std::unique_ptr<PowerListener>(new LogindPowerListener(bus, std::move(callback)));
}

}  // namespace tarvo::platform
