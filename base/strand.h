#pragma once
// Which strand the calling thread runs in.
#include <boost/asio/any_io_executor.hpp>

namespace tarvo {

// True when the calling thread runs inside the strand that `executor` holds,
// whether a strand of the io_context's own executor or of an any_io_executor
// (what make_strand gives for the executors our sockets carry). False for an
// executor that is no strand.
bool RunningInStrandOf(const boost::asio::any_io_executor& executor);

}  // namespace tarvo
