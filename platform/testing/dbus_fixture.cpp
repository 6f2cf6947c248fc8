/*
 * Runs a private dbus-daemon from a directory under /tmp and points DBUS_SYSTEM_BUS_ADDRESS at it
 * while the fixture lives. The constructor writes the configuration, forks the daemon and reads
 * its address from a pipe; the fixture counts as ok once all of that has worked. Sleep signals go
 * out over a connection opened on first use. The destructor drops that connection, stops the
 * daemon, then restores the environment and removes the directory.
 */
#include "platform/testing/dbus_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/linux/dbus.h"

namespace tarvo::platform::testing {

DbusFixture::DbusFixture() {
  char tmpl[] = "/tmp/tvbusXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  std::ofstream(dir_ + "/bus.conf") << "<busconfig><listen>unix:path=" << dir_
                                    << "/bus</listen><auth>EXTERNAL</auth>"
                                       "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                       "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                       "<allow eavesdrop=\"true\"/></policy></busconfig>\n";
  int out[2];
  // Close-on-exec keeps both pipe ends out of the daemon; the copy dup2 makes as descriptor 1 does
  // not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    std::string conf = "--config-file=" + dir_ + "/bus.conf";
    ::execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--print-address=1", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The address ends at the newline. If the daemon cannot be started, the child exits, the last
  // write end closes and read returns 0, leaving the address empty.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  ::close(out[0]);
  if (address_.empty()) return;
  if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    saved_ = old;
    // Kept apart from the text so that a variable set to an empty string is not mistaken for an
    // unset one.
    had_saved_ = true;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  ok_ = true;
}

DbusFixture::~DbusFixture() {
  login_.reset();
  StopDaemon();
  if (ok_) {
    if (had_saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void DbusFixture::StopDaemon() {
  // The guard also covers a failed fork: kill with -1 would signal every process it may reach.
  // Resetting pid_ lets the destructor call this again after a test already has.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool DbusFixture::PrepareForSleep(bool sleeping) {
  using std::chrono::seconds;
  if (login_ == nullptr) {
    auto bus = dbus::Connection::Open(address_, seconds(10));
    if (!bus) return false;
    // Flags 4: fail rather than queue when another owns it.
    auto reply = (*bus)->Call(dbus::Message::MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "RequestName",
                                                        {dbus::Value::String("org.freedesktop.login1"),
                                                         dbus::Value::Uint32(4)}),
                              seconds(10));
    // Reply 1 means the name is now owned by this connection. login_ is set only after that, so a
    // failed attempt starts over on the next call.
    if (!reply || reply->Signature() != "u" || reply->body[0].number != 1) return false;
    login_ = std::move(*bus);
  }
  auto sent = login_->Send(dbus::Message::Signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                 "PrepareForSleep", {dbus::Value::Bool(sleeping)}),
                           seconds(10));
  return sent.ok();
}

}  // namespace tarvo::platform::testing
