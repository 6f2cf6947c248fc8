#pragma once
// Per-connection TCP facts a writer waits on: whether sent bytes were
// acknowledged, and whether small writes leave at once.

#include <cstdint>

#include "base/error.h"

namespace tarvo::platform {

// Bytes (segments) sent on the socket and not yet acknowledged. Fails with
// the system's error; EACCES means the statistics are not readable here.
Result<uint32_t> TcpUnacked(int fd);
// Turns Nagle's coalescing off (on = true) or back on.
Error SetTcpNoDelay(int fd, bool on);

}  // namespace tarvo::platform
