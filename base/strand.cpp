/*
 * Makes strands and recognises them by the concrete type held in an any_io_executor. target<T>()
 * matches the exact type only, so each of the two strand types needs its own test, and an executor
 * of another type counts as no strand.
 */
#include "base/strand.h"

#include <stdexcept>

namespace tarvo {

namespace asio = boost::asio;

bool RunningInStrandOf(const asio::any_io_executor& executor) {
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  if (auto* s = executor.target<IoStrand>()) return s->running_in_this_thread();
  return false;
}

asio::any_io_executor MakeStrand(const asio::any_io_executor& executor) {
  if (auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

asio::any_io_executor StrandFor(const asio::any_io_executor& caller) {
  return RunningInStrandOf(caller) ? caller : MakeStrand(caller);
}

IoStrand MakeIoStrand(const asio::any_io_executor& executor) {
  if (auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (auto* s = executor.target<IoStrand>()) return asio::make_strand(s->get_inner_executor());
  // Peels off one layer per call, so nested strands end at the io_context's executor or at the
  // throw.
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return MakeIoStrand(s->get_inner_executor());
  throw std::invalid_argument("strand: the executor runs on no io_context");
}

}  // namespace tarvo
