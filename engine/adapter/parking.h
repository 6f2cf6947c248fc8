#pragma once
// A coroutine parked by the object it waits on, until that object resumes it
// itself: in place, on the coroutine's strand, where a wake-up through the
// scheduler would wake another thread only to hand it the work the waking
// one was about to do.
//
// While one is parked the context keeps running, and a context that ends
// first destroys it, as it destroys its pending operations: a parked
// coroutine usually holds the object it waits on, which holds it.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::adapter {

class ParkingService;

class Parked {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Parked() = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  ~Parked();

  bool IsParked() const { return handler_ != nullptr; }
  // Holds the handler of a coroutine of `executor`'s context.
  void Hold(Handler handler, const boost::asio::any_io_executor& executor);
  // The held handler's cancellation slot; unconnected when none is held.
  boost::asio::cancellation_slot Slot() const;

  // What Take hands over: the coroutine, and the context's work it holds
  // until the coroutine has run.
  struct Taken {
    Handler handler;
    boost::asio::any_io_executor work;
    explicit operator bool() const { return handler != nullptr; }
  };
  // Safe from any thread where the owner's lock keeps Hold out.
  Taken Take();
  // Runs the held coroutine here, until it waits again; the caller is on its
  // strand.
  void Resume(boost::system::error_code ec);

 private:
  friend class ParkingService;

  Handler handler_;
  boost::asio::any_io_executor work_;
  ParkingService* home_ = nullptr;  // the context's, found at the first Hold
  // Linked into home_'s list while parked: parking is per segment or
  // datagram, and a list needs no allocation.
  bool listed_ = false;
  Parked* prev_ = nullptr;
  Parked* next_ = nullptr;
};

}  // namespace corvane::adapter
