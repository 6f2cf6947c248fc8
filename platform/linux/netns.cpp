#include "platform/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "base/sys_error.h"

namespace tarvo::platform {

Result<int> InNetworkNamespace(const std::string& name, const std::function<Result<int>()>& fn) {
  if (name.empty()) return fn();
  Result<int> result = Error::New("netns call did not run");
  // setns changes only the calling thread, and a pool thread left in another
  // namespace would open the next unrelated socket there.
  std::thread worker([&] {
    std::string path = name.find('/') == std::string::npos ? "/var/run/netns/" + name : name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Wrap(SysError("open", errno), "get netns " + name);
      return;
    }
    int rc = ::setns(fd, CLONE_NEWNET);
    int saved = errno;
    ::close(fd);
    if (rc != 0) {
      result = Wrap(SysError("setns", saved), "set netns to " + name);
      return;
    }
    result = fn();
  });
  worker.join();
  return result;
}

}  // namespace tarvo::platform
