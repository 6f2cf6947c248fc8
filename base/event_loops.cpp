/*
 * Runs io_contexts with one thread each and records, per context, the executor for work that may
 * run in parallel with it. That record is an Asio service, so it is owned by the context and found
 * from it alone. Work guards made in the constructor keep idle loops running until Stop releases
 * them.
 */
#include "base/event_loops.h"

#include <algorithm>

namespace tarvo {

namespace {

class BesideService : public boost::asio::execution_context::service {
 public:
  using key_type = BesideService;
  static inline boost::asio::execution_context::id id;
  explicit BesideService(boost::asio::execution_context& owner) : service(owner) {}
  boost::asio::any_io_executor pool;

 private:
  void shutdown() override { pool = {}; }
};

}  // namespace

void SetBeside(boost::asio::execution_context& loop, boost::asio::any_io_executor pool) {
  boost::asio::use_service<BesideService>(loop).pool = std::move(pool);
}

boost::asio::any_io_executor Beside(boost::asio::execution_context& context) {
  // use_service would create the service, so asking first leaves a context that was never set
  // unchanged.
  if (!boost::asio::has_service<BesideService>(context)) return {};
  return boost::asio::use_service<BesideService>(context).pool;
}

// An io_context whose queued work can be destroyed before the context is.
class EventLoops::Loop : public boost::asio::io_context {
 public:
  Loop() : boost::asio::io_context(1) {}
  void DropQueued() { shutdown(); }
};

EventLoops::EventLoops(size_t n) {
  n = std::max<size_t>(n, 1);
  for (size_t i = 0; i < n; ++i) {
    // A hint of one: the loop's scheduler takes no locks it does not need.
    loops_.push_back(std::make_unique<Loop>());
    work_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
}

EventLoops::~EventLoops() { Stop(); }

void EventLoops::Start() {
  if (!threads_.empty()) return;
  for (auto& l : loops_) threads_.emplace_back([io = l.get()] { io->run(); });
}

// The order matters: stop() makes run() return even with handlers pending, the joins ensure that
// no loop thread is still using a queue, and only then are queued handlers destroyed. A later
// Start would not revive the loops, since run() on a stopped context returns at once.
void EventLoops::Stop() {
  work_.clear();
  for (auto& l : loops_) l->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  for (auto& l : loops_) l->DropQueued();
}

boost::asio::io_context& EventLoops::at(size_t i) { return *loops_[i]; }

std::vector<boost::asio::any_io_executor> EventLoops::Executors() const {
  std::vector<boost::asio::any_io_executor> out;
  for (const auto& l : loops_) out.push_back(l->get_executor());
  return out;
}

}  // namespace tarvo
