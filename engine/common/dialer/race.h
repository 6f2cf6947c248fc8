#pragma once
// Dialing a list of addresses: one after another, or as a race of two sides
// where the second starts after a delay (or at once when the first fails).
// Coroutines of the race share a strand, so their state needs no lock; a side
// that succeeds after the race has returned closes its own connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/async_event.h"
#include "engine/common/context.h"
#include "engine/common/dialer/socket.h"

namespace corvane::dialer {

inline constexpr Duration kDefaultFallbackDelay = std::chrono::milliseconds(300);

template <typename C>
struct Raced {
  C conn;
  bool primary = false;
};

template <typename C>
using DialSide = std::function<Awaitable<Result<C>>(ContextPtr ctx)>;

template <typename C>
using DialAddress = std::function<Awaitable<Result<C>>(ContextPtr ctx, Socksaddr dest)>;

// Tries the addresses in order with the destination's port; the first success
// wins, all failures are joined in order.
template <typename C>
Awaitable<Result<C>> DialSerial(ContextPtr ctx, DialAddress<C> dial, std::vector<IPAddr> addresses,
                                uint16_t port) {
  std::vector<Error> errors;
  for (const auto& addr : addresses) {
    auto r = co_await dial(ctx, Socksaddr(addr, port));
    if (r) co_return std::move(r).value();
    errors.push_back(r.error());
  }
  co_return Join(errors);
}

namespace internal {

template <typename C>
struct RaceState {
  explicit RaceState(boost::asio::strand<boost::asio::any_io_executor> s) : strand(s), notify(s) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  // An outcome arrived or the fallback is due.
  tarvo::AsyncEvent notify;
  struct Outcome {
    Result<C> result;
    bool primary;
  };
  std::deque<Outcome> outcomes;
  bool returned = false;
};

template <typename C>
Awaitable<void> RunSide(std::shared_ptr<RaceState<C>> st, DialSide<C> side, ContextPtr ctx, bool primary,
                        std::function<void(C&)> close) {
  auto r = co_await side(ctx);
  if (st->returned) {
    if (r && close) close(r.value());
    co_return;
  }
  st->outcomes.push_back({std::move(r), primary});
  st->notify.Notify();
}

template <typename C>
Awaitable<Result<Raced<C>>> RaceOnStrand(std::shared_ptr<RaceState<C>> st, ContextPtr ctx,
                                         DialSide<C> primary, DialSide<C> fallback, Duration delay,
                                         std::function<void(C&)> close) {
  namespace asio = boost::asio;
  auto [pctx, pcancel] = WithCancel(ctx);
  CancelFunc fcancel;
  bool fallback_started = false;
  auto start_fallback = [&] {
    fallback_started = true;
    auto [fctx, cancel] = WithCancel(ctx);
    fcancel = cancel;
    asio::co_spawn(st->strand, RunSide<C>(st, fallback, fctx, false, close), asio::detached);
  };
  asio::co_spawn(st->strand, RunSide<C>(st, primary, pctx, true, close), asio::detached);
  auto fallback_at = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(delay);
  asio::steady_timer fallback_timer(st->strand, fallback_at);
  fallback_timer.async_wait([st](const boost::system::error_code& ec) {
    if (!ec) st->notify.Notify();
  });

  Error primary_err, fallback_err;
  bool primary_done = false, fallback_done = false;
  std::optional<Result<Raced<C>>> result;
  while (!result) {
    while (!st->outcomes.empty() && !result) {
      auto o = std::move(st->outcomes.front());
      st->outcomes.pop_front();
      if (o.result) {
        result.emplace(Raced<C>{std::move(o.result).value(), o.primary});
      } else if (o.primary) {
        primary_done = true;
        primary_err = o.result.error();
        if (!fallback_started) start_fallback();
      } else {
        fallback_done = true;
        fallback_err = o.result.error();
      }
      if (!result && primary_done && fallback_done) result.emplace(primary_err);
    }
    if (result) break;
    if (!fallback_started && Context::Clock::now() >= fallback_at) {
      start_fallback();
      continue;
    }
    co_await st->notify.Wait();
  }
  fallback_timer.cancel();
  st->returned = true;
  pcancel(Error());
  if (fcancel) fcancel(Error());
  for (auto& o : st->outcomes) {
    if (o.result && close) close(o.result.value());
  }
  st->outcomes.clear();
  co_return std::move(*result);
}

}  // namespace internal

// Starts `primary` at once and `fallback` after `delay` (0: 300 ms), or as soon
// as the primary fails. The first success is returned; when both fail, the
// primary's error. Sides still running are cancelled; a late success is closed
// with `close`.
template <typename C>
Awaitable<Result<Raced<C>>> Race(ContextPtr ctx, DialSide<C> primary, DialSide<C> fallback, Duration delay,
                                 std::function<void(C&)> close) {
  namespace asio = boost::asio;
  if (delay.count() == 0) delay = kDefaultFallbackDelay;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto st = std::make_shared<internal::RaceState<C>>(strand);
  // co_spawn hands back a default-constructed value on failure, which a Result
  // has not: carry it in an optional.
  auto on_strand = [](std::shared_ptr<internal::RaceState<C>> st, ContextPtr ctx, DialSide<C> primary,
                      DialSide<C> fallback, Duration delay,
                      std::function<void(C&)> close) -> Awaitable<std::optional<Result<Raced<C>>>> {
    co_return co_await internal::RaceOnStrand<C>(st, ctx, std::move(primary), std::move(fallback), delay,
                                                 std::move(close));
  };
  auto r = co_await asio::co_spawn(
      strand, on_strand(st, ctx, std::move(primary), std::move(fallback), delay, std::move(close)),
      asio::use_awaitable);
  if (!r) co_return Error::New("dial race ended without a result");
  co_return std::move(*r);
}

// Splits the addresses by family (IPv4-mapped counts as IPv4) and races the
// preferred family against the other; with one family only, dials serially.
template <typename C>
Awaitable<Result<Raced<C>>> DialFamilies(ContextPtr ctx, DialAddress<C> dial, std::vector<IPAddr> addresses,
                                         uint16_t port, bool prefer_ipv6, Duration delay,
                                         std::function<void(C&)> close) {
  std::vector<IPAddr> v4, v6;
  for (const auto& a : addresses) (a.Is4() || a.Is4In6() ? v4 : v6).push_back(a);
  if (v4.empty() || v6.empty()) {
    auto r = co_await DialSerial<C>(ctx, dial, addresses, port);
    if (!r) co_return r.error();
    co_return Raced<C>{std::move(r).value(), true};
  }
  auto side = [dial, port](std::vector<IPAddr> list) -> DialSide<C> {
    return [dial, port, list = std::move(list)](ContextPtr c) { return DialSerial<C>(c, dial, list, port); };
  };
  co_return co_await Race<C>(ctx, side(prefer_ipv6 ? v6 : v4), side(prefer_ipv6 ? v4 : v6), delay,
                             std::move(close));
}

}  // namespace corvane::dialer
