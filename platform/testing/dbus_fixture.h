#pragma once
// Test helper: a private message bus that stands in for the system bus, and a
// stand-in for the login manager that announces sleep and wake-up on it.
// Header-only so it stays out of the library.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvo::platform::testing {

class DbusFixture {
 public:
  DbusFixture() {
    char tmpl[] = "/tmp/tvbusXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::ofstream(dir_ + "/bus.conf") << "<busconfig><listen>unix:path=" << dir_
                                      << "/bus</listen><auth>EXTERNAL</auth>"
                                         "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                         "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                         "<allow eavesdrop=\"true\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string conf = "--config-file=" + dir_ + "/bus.conf";
      ::execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out[0]);
    if (address.empty()) return;
    if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    ok_ = true;
  }
  ~DbusFixture() {
    if (login_ != nullptr) sd_bus_flush_close_unref(login_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ok_) {
      if (saved_.empty()) {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
      } else {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
      }
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  DbusFixture(const DbusFixture&) = delete;
  DbusFixture& operator=(const DbusFixture&) = delete;

  bool ok() const { return ok_; }

  // Sends PrepareForSleep(sleeping) as the login manager.
  bool PrepareForSleep(bool sleeping) {
    if (login_ == nullptr) {
      if (sd_bus_open_system(&login_) < 0) return false;
      if (sd_bus_request_name(login_, "org.freedesktop.login1", 0) < 0) return false;
    }
    int b = sleeping ? 1 : 0;
    if (sd_bus_emit_signal(login_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", b) < 0)
      return false;
    return sd_bus_flush(login_) >= 0;
  }

 private:
  std::string dir_;
  std::string saved_;
  pid_t pid_ = -1;
  bool ok_ = false;
  sd_bus* login_ = nullptr;
};

}  // namespace tarvo::platform::testing
