#pragma once
// Two streams joined in memory: what one end writes the other reads. The HTTP
// proxy hands one end to the router as a flow and speaks HTTP on the other.
#include <utility>

#include "engine/adapter/conn.h"

namespace corvane::bufio {

namespace asio = boost::asio;

// Both ends report `executor` as theirs and `local` and `remote` as their
// addresses (swapped for the second end). Unlike sockets, their operations are
// safe from any thread: a router may relay into one end from the strand of the
// stream it dialed.
std::pair<adapter::StreamPtr, adapter::StreamPtr> NewPipe(asio::any_io_executor executor, Socksaddr local,
                                                          Socksaddr remote);

}  // namespace corvane::bufio
