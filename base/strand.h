#pragma once
// Which strand the calling thread runs in.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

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

// The strand a socket or flow made for a caller runs on: the caller's own
// when it runs in one, so what completes for it reaches it with no hop to
// another thread and its state needs no lock against the caller's; a new
// one (MakeStrand) otherwise.
boost::asio::any_io_executor StrandFor(const boost::asio::any_io_executor& caller);

// A strand an owner keeps by its type (to dispatch to it, or to ask whether
// it runs in it), for the same reason always over the io_context's own
// executor.
using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A new strand over the io_context beneath `executor`, which may itself be
// a strand: the new one is then beside it, not inside it. Throws
// std::invalid_argument for an executor of no io_context.
IoStrand MakeIoStrand(const boost::asio::any_io_executor& executor);

}  // namespace tarvo
