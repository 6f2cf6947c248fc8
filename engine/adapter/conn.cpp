/*
 * Supplies the shared error values, Stream's default write and wait, and the run-once state behind
 * OnClose. Copies of a callback share one State; its atomic flag is claimed either by a call or by
 * the destructor, and the claimant reports the end.
 */
#include "engine/adapter/conn.h"

#include <atomic>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::adapter {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

const Error& ErrDeadline() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

const Error& ErrOperationCanceled() {
  static const Error e = Error::New("operation canceled");
  return e;
}

const Error& ErrFlowDropped() {
  static const Error e = Error::New("flow dropped without close");
  return e;
}

asio::awaitable<Error> Stream::WriteBuffer(PacketBuffer buf) {
  // buf is a by-value parameter kept in the coroutine frame, so its bytes stay valid while Write
  // is suspended.
  auto r = co_await Write(buf.Bytes());
  co_return r.error();
}

asio::awaitable<Error> Stream::AwaitReadable() { co_return Error::New("stream cannot wait without a buffer"); }

struct OnClose::State {
  explicit State(std::function<void(Error)> f) : fn(std::move(f)) {}
  ~State() {
    if (!called.exchange(true) && fn) fn(ErrFlowDropped());
  }
  std::function<void(Error)> fn;
  std::atomic<bool> called{false};
};

OnClose::OnClose(std::function<void(Error)> fn) {
  // An empty function leaves state_ null, so calls do nothing and Called() is true.
  if (fn) state_ = std::make_shared<State>(std::move(fn));
}

void OnClose::operator()(Error err) const {
  // exchange returns the old value: of two racing calls, one sees false and goes on, the other
  // sees true and returns.
  if (!state_ || state_->called.exchange(true)) return;
  // Release the function after the call so captured resources die now,
  // not when the last copy of the callback does.
  auto fn = std::move(state_->fn);
  fn(std::move(err));
}

bool OnClose::Called() const { return !state_ || state_->called.load(); }

}  // namespace corvane::adapter
