#pragma once
// Test helper: a network namespace made for one test, links built in it with
// ip(8), and code run inside it on a thread that joined it.

#include <functional>
#include <string>

namespace tarvo::platform::testing {

class NetnsFixture {
 public:
  NetnsFixture();
  ~NetnsFixture();
  NetnsFixture(const NetnsFixture&) = delete;
  NetnsFixture& operator=(const NetnsFixture&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs a shell command line (a fixed test command) on the host.
  static bool Sh(const std::string& cmd);
  // Runs an ip(8) command line inside the namespace: In("ip link add ...").
  bool In(const std::string& cmd) const;

  // A veth link and its peer (name + "p"), both in the namespace; up unless
  // asked otherwise. (Dummy links need a kernel module that may be missing.)
  bool Veth(const std::string& link, bool up = true) const;

  // A veth link from this namespace (`link`, with address `cidr`) to peer's
  // namespace (`link` + "p", with `peer_cidr`), both ends up.
  bool VethTo(const NetnsFixture& peer, const std::string& link, const std::string& cidr,
              const std::string& peer_cidr) const;

  // Runs fn on a thread that has joined the namespace.
  bool Run(const std::function<void()>& fn) const;
  // Moves the calling thread into the namespace for good (a thread of its own).
  bool Join() const;
  // What a command line run inside the namespace printed, stderr included.
  std::string Output(const std::string& cmd) const;

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace tarvo::platform::testing
