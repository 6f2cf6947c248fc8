#pragma once
// Event loops of one thread each: an io_context per thread, for work that
// should stay on the thread it started on (a server connection and the
// handlers of its streams) rather than move between the threads of a shared
// io_context, where each hand-off can wake another thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace tarvo {

// A loop runs one thread. Work that may run beside it in parallel (the send
// of a bulk copy while the loop reads on) goes to the pool it was set beside,
// the program's shared threads. Set before the loop's work starts.
void SetBeside(boost::asio::execution_context& loop, boost::asio::any_io_executor pool);
// The pool `context` was set beside; an empty executor when none was.
boost::asio::any_io_executor Beside(boost::asio::execution_context& context);

class EventLoops {
 public:
  // n loops (at least one), not yet running.
  explicit EventLoops(size_t n);
  // Stops and joins, as Stop.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // One thread per loop.
  void Start();
  // Stops the loops and joins their threads, then destroys what was still
  // queued on them, with the objects it held, while their contexts remain:
  // those objects may belong to another context that is to go first, and
  // the loops' own objects (strands, timers) that another context's work
  // still holds can be released later. Declare the loops before any other
  // io_context whose work may hold their objects. Not from a loop's thread.
  void Stop();

  size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(size_t i);
  std::vector<boost::asio::any_io_executor> Executors() const;
  // The loops' threads, once started (for their CPU clocks, say).
  std::vector<std::thread>& threads() { return threads_; }

 private:
  class Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tarvo
