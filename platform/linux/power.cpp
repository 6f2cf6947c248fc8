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
#include "platform/linux/stoppable_thread.h"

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
  }

  Error Start() override {
    std::lock_guard lock(mu_);
    if (started_ || thread_.stopped()) return Error::New("power listener already started");
    int rc = sd_bus_add_match(bus_, &slot_, kMatch, &LogindPowerListener::OnSignal, this);
    if (rc < 0) return SysError("add PrepareForSleep match", -rc);
    if (Error err = thread_.Start([this] { Loop(); })) return err;
    started_ = true;
    return {};
  }

  Error Close() override {
    thread_.Stop();
    return {};
  }

 private:
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindPowerListener*>(userdata);
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    if (!self->thread_.stopped())
      self->callback_(sleeping ? PowerEvent::kSuspend : PowerEvent::kResumeAutomatic);
    return 0;
  }

  void Loop() {
    for (;;) {
      int rc;
      do {
        rc = sd_bus_process(bus_, nullptr);
      } while (rc > 0 && !thread_.stopped());
      if (rc < 0 || thread_.stopped()) return;  // the bus went away or we were closed
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {thread_.wake_fd(), POLLIN, 0}};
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
  bool started_ = false;
  StoppableThread thread_;
};

}  // namespace

Result<std::unique_ptr<PowerListener>> NewPowerListener(PowerListener::Callback callback) {
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_system(&bus);
  if (rc < 0) return SysError("connect to the system bus", -rc);
  return std::unique_ptr<PowerListener>(new LogindPowerListener(bus, std::move(callback)));
}

}  // namespace tarvo::platform
