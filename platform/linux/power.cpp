#include "platform/power.h"

#include <chrono>
#include <mutex>
#include <string>

#include "platform/linux/dbus.h"
#include "platform/linux/stoppable_thread.h"

namespace tarvo::platform {
namespace {

constexpr std::chrono::milliseconds kBusTimeout{5000};
constexpr const char* kLogin = "org.freedesktop.login1";

// The login manager announces sleep with PrepareForSleep(true) and the wake-up
// with PrepareForSleep(false); it does not tell what woke the system, so every
// wake-up counts as automatic.
constexpr const char* kSleepMatch =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
// Any peer may send a signal straight to us, so a notice counts only from the
// connection that owns the login manager's name; the bus tells us who that is.
constexpr const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";

class LogindPowerListener final : public PowerListener {
 public:
  LogindPowerListener(std::unique_ptr<dbus::Connection> bus, Callback cb)
      : bus_(std::move(bus)), callback_(std::move(cb)) {}
  ~LogindPowerListener() override { Close(); }

  Error Start() override {
    std::lock_guard lock(mu_);
    if (started_ || thread_.stopped()) return Error::New("power listener already started");
    if (Error err = bus_->AddMatch(kOwnerMatch, kBusTimeout)) return Wrap(err, "add NameOwnerChanged match");
    auto owner = bus_->Call(dbus::Message::MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner",
                                                      {dbus::Value::String(kLogin)}),
                            kBusTimeout);
    // No owner yet is an answer too: the change that names one will come.
    if (owner && !owner->body.empty() && owner->body[0].type == 's') owner_ = owner->body[0].text;
    // Whatever came before that answer is older than it.
    bus_->DropKept();
    if (Error err = bus_->AddMatch(kSleepMatch, kBusTimeout)) return Wrap(err, "add PrepareForSleep match");
    if (Error err = thread_.Start([this] { Loop(); })) return err;
    started_ = true;
    return {};
  }

  Error Close() override {
    thread_.Stop();
    return {};
  }

 private:
  void Handle(const dbus::Message& m) {
    if (m.type != dbus::MessageType::kSignal) return;
    if (m.sender == "org.freedesktop.DBus" && m.member == "NameOwnerChanged" &&
        m.interface == "org.freedesktop.DBus" && m.Signature() == "sss" && m.body[0].text == kLogin) {
      owner_ = m.body[2].text;
      return;
    }
    if (owner_.empty() || m.sender != owner_ || m.path != "/org/freedesktop/login1" ||
        m.interface != "org.freedesktop.login1.Manager" || m.member != "PrepareForSleep" ||
        m.Signature() != "b") {
      return;
    }
    if (!thread_.stopped()) callback_(m.body[0].AsBool() ? PowerEvent::kSuspend : PowerEvent::kResumeAutomatic);
  }

  void Loop() {
    for (;;) {
      auto m = bus_->Receive(std::chrono::milliseconds(-1), thread_.wake_fd());
      if (!m || thread_.stopped()) return;  // the bus went away or we were closed
      if (*m) Handle(**m);
    }
  }

  std::unique_ptr<dbus::Connection> bus_;
  Callback callback_;
  std::string owner_;  // the login manager's unique name; only the loop touches it once started
  std::mutex mu_;
  bool started_ = false;
  StoppableThread thread_;
};

}  // namespace

Result<std::unique_ptr<PowerListener>> NewPowerListener(PowerListener::Callback callback) {
  auto bus = dbus::Connection::OpenSystem(kBusTimeout);
  if (!bus) return Wrap(bus.error(), "connect to the system bus");
  return std::unique_ptr<PowerListener>(new LogindPowerListener(std::move(*bus), std::move(callback)));
}

}  // namespace tarvo::platform
