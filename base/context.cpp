#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/timer_queue.h"

namespace tarvo {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

// Shared by a cancel scope and its registrations. Parents hold callbacks that
// cancel their children; a child's scope unregisters when it dies.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::optional<Context::Clock::time_point> deadline) : deadline_(deadline) {}
  // A scope that dies first takes its deadline out of the queue rather than
  // leave it there until it passes.
  ~CancelState() {
    if (deadline_call_ != 0) tarvo::TimerQueue::Global().Cancel(deadline_call_);
  }

  // Callbacks run one at a time, each taken out of the list as its turn
  // comes: one whose registration goes before its turn never runs.
  void Cancel(const Error& err, const Error& cause) {
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = err;
      cause_ = cause ? cause : err;
      cancelling_ = std::this_thread::get_id();
    }
    for (;;) {
      std::function<void(const Error&)> fn;
      {
        std::lock_guard lock(mu_);
        if (callbacks_.empty()) break;
        auto it = callbacks_.begin();
        running_ = it->first;
        fn = std::move(it->second);
        callbacks_.erase(it);
      }
      fn(cause_);
      // What the callback holds goes before its registration may: the last
      // owner of an object must not let go of it on this thread after its
      // own thread thinks the callback is over.
      fn = nullptr;
      {
        std::lock_guard lock(mu_);
        running_ = 0;
      }
      ran_.notify_all();
    }
  }

  uint64_t Add(std::function<void(const Error&)> fn) {
    Error cause;
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        uint64_t id = ++next_id_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
      cause = cause_;
    }
    fn(cause);
    return 0;
  }

  // Once this returns the callback has run to its end or never will. While
  // it runs on another thread, this waits for it; from inside the callback
  // itself (or another on the cancelling thread) it cannot, and need not.
  void Remove(uint64_t id) {
    std::function<void(const Error&)> fn;  // destroyed outside the lock
    std::unique_lock lock(mu_);
    auto it = callbacks_.find(id);
    if (it != callbacks_.end()) {
      fn = std::move(it->second);
      callbacks_.erase(it);
      lock.unlock();
      return;
    }
    if (cancelling_ == std::this_thread::get_id()) return;
    ran_.wait(lock, [&] { return running_ != id; });
  }

  Error Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  Error Cause() const {
    std::lock_guard lock(mu_);
    return cause_;
  }

  const std::optional<Context::Clock::time_point> deadline_;
  Context::Registration parent_registration_;
  uint64_t deadline_call_ = 0;  // in the process's timer queue; set once, before the scope is shared

 private:
  mutable std::mutex mu_;
  std::condition_variable ran_;
  Error err_, cause_;
  uint64_t next_id_ = 0;
  uint64_t running_ = 0;  // the callback being run, if any
  std::thread::id cancelling_;
  std::map<uint64_t, std::function<void(const Error&)>> callbacks_;
};

namespace {

std::pair<ContextPtr, CancelFunc> NewCancelScope(ContextPtr parent,
                                                 std::optional<Context::Clock::time_point> deadline) {
  if (auto parent_deadline = parent->Deadline();
      parent_deadline && (!deadline || *parent_deadline < *deadline)) {
    deadline = parent_deadline;
  }
  auto state = std::make_shared<CancelState>(deadline);
  std::weak_ptr<CancelState> weak = state;
  state->parent_registration_ = parent->OnDone([weak](const Error& cause) {
    if (auto s = weak.lock())
      s->Cancel(cause == ErrDeadlineExceeded() ? ErrDeadlineExceeded() : ErrCanceled(), cause);
  });
  // The parent may already be done; take its exact error.
  if (parent->Done()) state->Cancel(parent->Err(), parent->Cause());
  if (deadline && !state->Err()) {
    if (*deadline <= Context::Clock::now()) {
      state->Cancel(ErrDeadlineExceeded(), Error());
    } else {
      // The queue's thread fires every deadline; contexts without one never touch it.
      state->deadline_call_ = tarvo::TimerQueue::Global().Schedule(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded(), Error());
      });
    }
  }
  auto ctx = std::make_shared<const Context>(std::move(parent), nullptr, std::any(), state);
  CancelFunc cancel = [weak](Error cause) {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled(), cause);
  };
  return {std::move(ctx), std::move(cancel)};
}

}  // namespace

Context::Context(ContextPtr parent, const void* key, std::any value, std::shared_ptr<CancelState> cancel)
    : parent_(std::move(parent)), key_(key), value_(std::move(value)), cancel_(std::move(cancel)) {
  if (!cancel_ && parent_) cancel_ = parent_->cancel_;
}

Context::~Context() = default;

ContextPtr Context::Background() {
  static const ContextPtr root = std::make_shared<const Context>(nullptr, nullptr, std::any(), nullptr);
  return root;
}

const std::any* Context::FindValue(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->key_ == key && c->value_.has_value()) return &c->value_;
  }
  return nullptr;
}

bool Context::Done() const { return cancel_ && cancel_->Err(); }
Error Context::Err() const { return cancel_ ? cancel_->Err() : Error(); }
Error Context::Cause() const { return cancel_ ? cancel_->Cause() : Error(); }
std::optional<Context::Clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->deadline_ : std::nullopt;
}

Context::Registration Context::OnDone(std::function<void(const Error&)> fn) const {
  Registration r;
  if (!cancel_) return r;
  r.id_ = cancel_->Add(std::move(fn));
  if (r.id_ != 0) r.state_ = cancel_;
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Context::Registration::~Registration() { Reset(); }
void Context::Registration::Reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->Remove(id_);
  }
  id_ = 0;
  state_.reset();
}

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent) {
  return NewCancelScope(std::move(parent), std::nullopt);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Context::Clock::time_point deadline) {
  return NewCancelScope(std::move(parent), deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Context::Clock::duration timeout) {
  return NewCancelScope(std::move(parent), Context::Clock::now() + timeout);
}

ContextPtr WithoutCancel(ContextPtr parent) {
  // A scope of its own that nothing cancels hides the parent's.
  return std::make_shared<const Context>(std::move(parent), nullptr, std::any(),
                                         std::make_shared<CancelState>(std::nullopt));
}

}  // namespace tarvo
