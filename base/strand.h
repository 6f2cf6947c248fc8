#pragma once
// Which strand the calling thread runs in.
#include <boost/asio/any_io_executor.hpp>

namespace tarvo {

// True when the calling thread runs inside the strand that `executor` holds,
// whether a strand of the io_context's own executor or of an any_io_executor
// (what make_strand gives for the executors our sockets carry). False for an
// executor that is no strand.
bool RunningInStrandOf(const boost::asio::any_io_executor& executor);

// A new strand for a socket or flow. Over the io_context's own executor when
// `executor` is one: that strand fits the inline storage of any_io_executor,
// while a strand over an any_io_executor does not, so each operation of a
// socket carrying one would copy it to the heap (an allocation and an atomic
// count per operation). Over `executor` itself otherwise.
boost::asio::any_io_executor MakeStrand(const boost::asio::any_io_executor& executor);

}  // namespace tarvo
