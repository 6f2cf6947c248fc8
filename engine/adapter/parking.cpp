#include "engine/adapter/parking.h"

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace corvane::adapter {

namespace asio = boost::asio;

// The parked coroutines of one context.
class ParkingService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkingService(asio::execution_context& context) : service(context) {}
  void Add(Parked* p) {
    std::lock_guard lock(mu_);
    parked_.insert(p);
  }
  void Remove(Parked* p) {
    std::lock_guard lock(mu_);
    parked_.erase(p);
  }

 private:
  void shutdown() override {
    std::vector<Parked::Taken> taken;
    {
      std::lock_guard lock(mu_);
      for (Parked* p : parked_) taken.push_back(p->Take(/*registered=*/false));
      parked_.clear();
    }
    // Outside the lock: a coroutine destroyed here may release objects
    // whose own parked coroutines unregister.
    taken.clear();
  }

  std::mutex mu_;
  std::unordered_set<Parked*> parked_;
};

Parked::~Parked() {
  if (service_) service_->Remove(this);
}

void Parked::Hold(Handler handler, const asio::any_io_executor& executor) {
  handler_.swap(handler);  // this Boost's move assignment wraps the handler in another
  work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  service_ = &asio::use_service<ParkingService>(asio::query(executor, asio::execution::context));
  service_->Add(this);
}

asio::cancellation_slot Parked::Slot() const {
  return handler_ ? handler_.get_cancellation_slot() : asio::cancellation_slot();
}

Parked::Taken Parked::Take() { return Take(/*registered=*/true); }

Parked::Taken Parked::Take(bool registered) {
  Taken taken;
  taken.handler.swap(handler_);
  taken.work = std::move(work_);
  work_ = asio::any_io_executor();
  if (registered && service_) service_->Remove(this);
  service_ = nullptr;
  return taken;
}

void Parked::Resume(boost::system::error_code ec) {
  Taken taken = Take();
  if (taken) std::move(taken.handler)(ec);
}

}  // namespace corvane::adapter
