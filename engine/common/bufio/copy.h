#pragma once
// The relay of a TCP flow: bytes both ways between the inbound connection and
// the outbound one until both directions end.
//
// Both directions run on the flow's strand, the one both streams' operations
// run on: the relay is awaited from a coroutine on that strand. Where both
// ends of a direction reduce to plain sockets (a wrapper that adds nothing to
// reads or writes hands over to the stream beneath it, see conn.h), the bytes
// move with splice through a kernel pipe and never cross into user space;
// otherwise they are copied through a buffer. A wrapper that read ahead (the
// rest of a handshake read) delivers those bytes through the buffer first and
// then hands over. A pipe is taken when data first arrives and a buffer when a
// direction first copies; a direction that waits allocates nothing. A bulk
// copy from a stream without a socket into a socket sends each large buffer
// from another thread of the strand's pool while it reads the next one; one
// into a wrapper that only frames for a socket beneath it (adapter/framing.h)
// frames each large buffer itself and sends the framed bytes the same way.
#include <boost/asio/awaitable.hpp>

#include "engine/adapter/conn.h"

namespace corvane::bufio {

enum class CopyMode {
  kAuto,    // splice where both ends are plain sockets, a buffer otherwise
  kBuffer,  // always a buffer (to compare the two)
};

// The plain socket stream beneath `s` that reads (writes) may go to directly,
// or null while a wrapper in between still has work to do.
adapter::StreamPtr PlainStream(adapter::StreamPtr s, bool reading);

// One direction, from `from` to `to`. When `from` ends, `to` is half-closed
// and the result is empty; on an error of either stream both are closed, so
// the other direction of the flow ends too, and the error is returned.
boost::asio::awaitable<Error> Copy(adapter::StreamPtr from, adapter::StreamPtr to,
                                   CopyMode mode = CopyMode::kAuto);

// Both directions between `a` and `b`; returns when both have ended, with the
// first error (empty when both ends finished sending). The caller closes the
// streams.
boost::asio::awaitable<Error> Relay(adapter::StreamPtr a, adapter::StreamPtr b,
                                    CopyMode mode = CopyMode::kAuto);

}  // namespace corvane::bufio
