#pragma once
// Network namespaces. A socket belongs for life to the namespace it was made in,
// so callers make it inside and then use it from any thread.

#include <functional>
#include <string>

#include "base/error.h"

namespace tarvo::platform {

// Runs `fn` on a thread of its own that has entered the namespace `name` (a name
// under /var/run/netns, or a path when it holds a '/') and returns its result;
// the caller's thread never changes namespace. An empty name runs `fn` here.
// Failures read "get netns NAME: ..." and "set netns to NAME: ...".
Result<int> InNetworkNamespace(const std::string& name, const std::function<Result<int>()>& fn);

}  // namespace tarvo::platform
