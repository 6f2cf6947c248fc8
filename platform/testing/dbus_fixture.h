#pragma once
// Test helper: a private message bus that stands in for the system bus, and a
// stand-in for the login manager that announces sleep and wake-up on it.

#include <sys/types.h>

#include <memory>
#include <string>

namespace tarvo::platform::dbus {
class Connection;
}

namespace tarvo::platform::testing {

class DbusFixture {
 public:
  // Starts dbus-daemon and points DBUS_SYSTEM_BUS_ADDRESS at it.
  DbusFixture();
  ~DbusFixture();
  DbusFixture(const DbusFixture&) = delete;
  DbusFixture& operator=(const DbusFixture&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  pid_t daemon_pid() const { return pid_; }
  // Stops the daemon, as when the system bus goes away.
  void StopDaemon();

  // Sends PrepareForSleep(sleeping) as the login manager, whose name it takes
  // on first use.
  bool PrepareForSleep(bool sleeping);

 private:
  std::string dir_;
  std::string address_;
  std::string saved_;
  bool had_saved_ = false;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::unique_ptr<dbus::Connection> login_;
};

}  // namespace tarvo::platform::testing
