/*
 * Walks down to the first layer that can reset, then closes from the top.
 */
#include "engine/common/bufio/close.h"

#include <sys/socket.h>

namespace corvane::bufio {

void CloseWithReset(const adapter::StreamPtr& conn) {
  for (auto s = conn; s; s = s->Upstream()) {
    if (s->Abort()) break;
    int fd = s->NativeHandle();
    if (fd >= 0) {
      // With zero linger, close discards unsent data.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      break;
    }
  }
  conn->Close();
}

}  // namespace corvane::bufio
