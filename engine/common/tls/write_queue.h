#pragma once
// The records a TLS connection has made for the stream beneath it, written by
// one coroutine at a time: what others queue meanwhile goes out in its loop,
// and they wait until their bytes are out.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/adapter/conn.h"

namespace corvane::tls {

struct WriteQueue {
  std::vector<uint8_t> out;  // queued, not yet handed to the stream
  uint64_t queued = 0;       // bytes ever queued
  uint64_t sent = 0;         // bytes ever written to the stream
  bool writing = false;      // one coroutine writes the queue at a time
  Error error;

  void Push(std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    queued += bytes.size();
  }

  // Writes what is queued to `raw`, or waits (`wait_change`) until the
  // coroutine writing now has written it; `notify` wakes the waiters after.
  template <typename WaitChange, typename Notify>
  boost::asio::awaitable<Error> Flush(adapter::Stream& raw, WaitChange wait_change, Notify notify) {
    const uint64_t target = queued;
    while (writing) {
      if (sent >= target) co_return Error();
      if (error) co_return error;
      if (Error err = co_await wait_change()) co_return err;
    }
    if (error) co_return error;
    if (out.empty()) co_return Error();
    writing = true;
    std::vector<uint8_t> chunk;
    while (!out.empty()) {
      chunk.swap(out);
      out.clear();
      auto r = co_await raw.Write(chunk);
      if (!r) {
        error = r.error();
        break;
      }
      sent += chunk.size();
      chunk.clear();
    }
    writing = false;
    notify();
    co_return error;
  }
};

}  // namespace corvane::tls
