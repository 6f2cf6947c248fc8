#pragma once
// Test helper: a network namespace made for one test, links built in it with
// ip(8), and code run inside it on a thread that joined it. Header-only so it
// stays out of the library.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace tarvo::platform::testing {

class NetnsFixture {
 public:
  NetnsFixture() {
    static std::atomic<int> counter{0};
    name_ = "tvagt" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    ok_ = geteuid() == 0 && Sh("ip netns add " + name_ + " 2>/dev/null");
    if (ok_) ok_ = In("ip link set lo up");
  }
  ~NetnsFixture() {
    if (ok_) Sh("ip netns del " + name_ + " 2>/dev/null");
  }
  NetnsFixture(const NetnsFixture&) = delete;
  NetnsFixture& operator=(const NetnsFixture&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs a shell command line (a fixed test command) on the host.
  static bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  // Runs an ip(8) command line inside the namespace: In("ip link add ...").
  bool In(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }

  // A veth link and its peer (name + "p"), both in the namespace; up unless
  // asked otherwise. (Dummy links need a kernel module that may be missing.)
  bool Veth(const std::string& link, bool up = true) const {
    if (!In("ip link add " + link + " type veth peer name " + link + "p")) return false;
    if (!up) return true;
    return In("ip link set " + link + "p up") && In("ip link set " + link + " up");
  }

  // Runs fn on a thread that has joined the namespace.
  bool Run(const std::function<void()>& fn) const {
    bool joined = false;
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (joined) fn();
    });
    t.join();
    return joined;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace tarvo::platform::testing
