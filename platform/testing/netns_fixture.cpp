/*
 * Makes a named network namespace with the ip command, builds veth links in it and runs commands
 * or code inside. Commands go through the shell and "ip netns exec"; code runs on a thread moved
 * in with setns, which affects the calling thread alone. Creating the namespace needs effective
 * uid 0, and without it the fixture stays not ok.
 */
#include "platform/testing/netns_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarvo::platform::testing {

NetnsFixture::NetnsFixture() {
  static std::atomic<int> counter{0};
  // The pid separates live processes and the counter separates fixtures in one process: pid 4321
  // gives tvagt4321x0, then tvagt4321x1.
  name_ = "tvagt" + std::to_string(getpid()) + "x" + std::to_string(counter++);
  // A test process killed before its fixtures went leaves its namespaces
  // behind, and the kernel hands its pid out again: a namespace with this
  // process's name is such a leftover (the name is ours while we live), and
  // refusing it would skip the test.
  ok_ = geteuid() == 0 && (Sh("ip netns add " + name_ + " 2>/dev/null") ||
                           (Sh("ip netns del " + name_ + " 2>/dev/null") && Sh("ip netns add " + name_ + " 2>/dev/null")));
  if (ok_) ok_ = In("ip link set lo up");
}

NetnsFixture::~NetnsFixture() {
  if (ok_) Sh("ip netns del " + name_ + " 2>/dev/null");
}

bool NetnsFixture::Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool NetnsFixture::In(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }

bool NetnsFixture::Veth(const std::string& link, bool up) const {
  if (!In("ip link add " + link + " type veth peer name " + link + "p")) return false;
  if (!up) return true;
  // A veth end has no carrier until its peer is up too, so both are raised.
  return In("ip link set " + link + "p up") && In("ip link set " + link + " up");
}

bool NetnsFixture::VethTo(const NetnsFixture& peer, const std::string& link, const std::string& cidr,
                          const std::string& peer_cidr) const {
  const std::string far = link + "p";
  // The far end is created here and then moved, after which only commands run in peer can see it.
  // Its address has to come after the move, because changing namespace drops a link's addresses.
  return In("ip link add " + link + " type veth peer name " + far) &&
         In("ip link set " + far + " netns " + peer.name_) && In("ip addr add " + cidr + " dev " + link) &&
         peer.In("ip addr add " + peer_cidr + " dev " + far) && In("ip link set " + link + " up") &&
         peer.In("ip link set " + far + " up");
}

bool NetnsFixture::Join() const {
  int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool joined = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  // The thread stays in the namespace after the descriptor is closed.
  return joined;
}

bool NetnsFixture::Run(const std::function<void()>& fn) const {
  bool joined = false;
  // A separate thread leaves the caller in its own namespace. join() also orders the write to
  // joined before the read; when joining fails, fn is not run and the result is false.
  std::thread t([&] {
    joined = Join();
    if (joined) fn();
  });
  t.join();
  return joined;
}

std::string NetnsFixture::Output(const std::string& cmd) const {
  std::string full = "ip netns exec " + name_ + " " + cmd + " 2>&1";
  FILE* f = ::popen(full.c_str(), "r");
  // A failed popen looks the same as a command that printed nothing; the exit status is not
  // reported either.
  if (f == nullptr) return {};
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof(buf), f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

}  // namespace tarvo::platform::testing
