#pragma once
#include "engine/adapter/conn.h"

namespace corvane::bufio {

// Closes a stream so the peer sees a reset (linger 0 on a socket, or the
// stream's own reset where it has one without a socket): a
// refused handshake must not look like a clean end to the client.
void CloseWithReset(const adapter::StreamPtr& conn);

}  // namespace corvane::bufio
