#include "engine/adapter/parking.h"

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <mutex>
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
    p->prev_ = nullptr;
    p->next_ = head_;
    if (head_) head_->prev_ = p;
    head_ = p;
    p->listed_ = true;
  }
  void Remove(Parked* p) {
    std::lock_guard lock(mu_);
    Unlink(p);
  }

 private:
  // Under mu_.
  void Unlink(Parked* p) {
    if (!p->listed_) return;
    if (p->prev_) p->prev_->next_ = p->next_;
    if (p->next_) p->next_->prev_ = p->prev_;
    if (head_ == p) head_ = p->next_;
    p->prev_ = p->next_ = nullptr;
    p->listed_ = false;
  }

  void shutdown() override {
    std::vector<Parked::Taken> taken;
    {
      std::lock_guard lock(mu_);
      while (head_) {
        Parked* p = head_;
        Unlink(p);
        taken.push_back(p->Take());  // unlinked: it leaves the list alone
      }
    }
    // Outside the lock: a coroutine destroyed here may release objects
    // whose own parked coroutines unregister.
    taken.clear();
  }

  std::mutex mu_;
  Parked* head_ = nullptr;
};

Parked::~Parked() {
  // Not listed once the context has ended: its service may be gone.
  if (listed_) home_->Remove(this);
}

void Parked::Hold(Handler handler, const asio::any_io_executor& executor) {
  handler_.swap(handler);  // this Boost's move assignment wraps the handler in another
  work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  if (!home_) home_ = &asio::use_service<ParkingService>(asio::query(executor, asio::execution::context));
  home_->Add(this);
}

asio::cancellation_slot Parked::Slot() const {
  return handler_ ? handler_.get_cancellation_slot() : asio::cancellation_slot();
}

Parked::Taken Parked::Take() {
  Taken taken;
  taken.handler.swap(handler_);
  taken.work = std::move(work_);
  work_ = asio::any_io_executor();
  // Unlisted when the context's end took it: the list's lock is held then.
  if (listed_) home_->Remove(this);
  return taken;
}

void Parked::Resume(boost::system::error_code ec) {
  Taken taken = Take();
  if (taken) std::move(taken.handler)(ec);
}

}  // namespace corvane::adapter
