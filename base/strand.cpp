#include "base/strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tarvo {

namespace asio = boost::asio;

bool RunningInStrandOf(const asio::any_io_executor& executor) {
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  if (auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->running_in_this_thread();
  }
  return false;
}

asio::any_io_executor MakeStrand(const asio::any_io_executor& executor) {
  if (auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

}  // namespace tarvo
