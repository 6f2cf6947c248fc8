/*
 * Routes each datagram to the entry of its client, creating that entry on first contact and
 * handing it to the Handler as a packet connection. The table pairs a recency list with a hash map
 * of iterators into it, both guarded by mu_. An entry feeds its datagrams to a waiting read, a
 * bounded queue or a PacketHandler, and sends replies straight to its writer. Idle expiry,
 * eviction, table shutdown and the flow itself all end an entry through Entry::Close, which takes
 * mu_ again to remove it, so entries are closed with mu_ released.
 */
#include "engine/common/udpnat/udpnat.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "base/strand.h"
#include "engine/adapter/queue_reader.h"

namespace corvane::udpnat {

namespace asio = boost::asio;
using adapter::Clock;
using adapter::PacketBuffer;

size_t Service::KeyHash::operator()(const Key& k) const {
  // FNV-1a over both addresses' bytes and ports.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ULL; };
  for (uint8_t b : k.addr.As16()) mix(b);
  for (uint8_t b : k.to_addr.As16()) mix(b);
  mix(static_cast<uint8_t>(k.port));
  mix(static_cast<uint8_t>(k.port >> 8));
  mix(static_cast<uint8_t>(k.to_port));
  mix(static_cast<uint8_t>(k.to_port >> 8));
  return static_cast<size_t>(h);
}

Service::Key Service::KeyOf(const Socksaddr& source, const Socksaddr& destination) const {
  if (!per_destination_) return Key{source.addr, source.port, IPAddr(), 0};
  return Key{source.addr, source.port, destination.addr, destination.port};
}

bool Service::Has(const Socksaddr& source, const Socksaddr& destination) const {
  std::lock_guard lock(mu_);
  return entries_.count(KeyOf(source, destination)) != 0;
}

namespace {

struct Item {
  PacketBuffer payload;
  Socksaddr destination;
};

// A waiting read's buffer, which the next datagram fills directly.
struct Lent {
  PacketBuffer* buffer = nullptr;
  Socksaddr destination;
};

using Reader = adapter::QueueReader<Item, Lent>;

// Raw ticks fit an atomic integer, so Push can refresh the time without a lock; ArmIdle turns them
// back into a time point.
int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }

// The span belongs to the caller, so anything that outlives the call needs this copy.
Item NewItem(std::span<const uint8_t> payload, const Socksaddr& destination) {
  Item item{PacketBuffer::New(payload.size(), 0), destination};
  item.payload.Append(payload);
  return item;
}

}  // namespace

// One client's flow. The table, the pending idle wait and the flow's holders share ownership,
// while the link back to the service is weak so that the two do not keep each other alive.
class Service::Entry final : public Conn, public std::enable_shared_from_this<Service::Entry> {
 public:
  Entry(tarvo::IoStrand strand, std::weak_ptr<Service> service, Key key, Prepared prepared,
        Socksaddr destination, std::chrono::nanoseconds timeout)
      : strand_(std::move(strand)),
        service_(std::move(service)),
        key_(std::move(key)),
        writer_(std::move(prepared.writer)),
        on_close_(std::move(prepared.on_close)),
        destination_(std::move(destination)),
        reader_(Reader::New(strand_, kEntryQueueSize)),
        idle_timer_(strand_),
        timeout_(timeout.count()),
        last_(NowTicks()) {}

  const Key& key() const { return key_; }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // entry.
  void StartIdleTimer() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->ArmIdle(); });
  }

  // Called on the table's receive task.
  void Push(std::span<const uint8_t> payload, const Socksaddr& destination) {
    if (closed_) return;
    last_ = NowTicks();
    std::shared_ptr<PacketHandler> handler;
    Reader::Wake wake;
    {
      // Under the lock, so no datagram lands in the queue after a handler
      // has emptied it.
      std::lock_guard lock(handler_mu_);
      handler = handler_;
      if (!handler) {
        // A waiting read takes it in its own buffer: no block of its own, no
        // queue, no second copy.
        bool filled = false;
        wake = reader_->Offer(
            [&](Lent& lent) {
              lent.buffer->AppendWhatFits(payload);
              lent.destination = destination;
            },
            filled);
        // A full queue drops: the client's datagrams must never stall the socket.
        if (!filled) wake = reader_->Push(NewItem(payload, destination));
      }
    }
    // Outside the lock: the flow's reader may run here and end the entry.
    wake();
    // The local shared_ptr keeps the handler alive even if EndHandler drops handler_ meanwhile.
    // With handler_mu_ released, the handler may close the entry from inside this call.
    if (handler) {
      Item item = NewItem(payload, destination);
      handler->NewPacketEx(std::move(item.payload), std::move(item.destination));
    }
  }

  bool SetPacketHandler(std::shared_ptr<PacketHandler> handler) override {
    if (!handler) return false;
    // Datagrams queued before the switch would otherwise wait for a read
    // that never comes.
    std::vector<Item> queued;
    {
      std::lock_guard lock(handler_mu_);
      // The first handler stays for the life of the entry; a second one is refused, as is one that
      // comes after the handler was ended.
      if (handler_ || handler_ended_) return false;
      handler_ = handler;
      while (auto item = reader_->TryPop()) queued.push_back(std::move(*item));
    }
    for (auto& item : queued) handler->NewPacketEx(std::move(item.payload), std::move(item.destination));
    // The entry may have ended before the handler was in place.
    if (closed_) EndHandler();
    return true;
  }

  // PacketConn.
  asio::any_io_executor GetExecutor() override { return strand_; }
  Socksaddr LocalAddr() const override { return destination_; }

  Error Close() override {
    // The exchange lets one caller through, so the steps below run once however many of the timer,
    // the table and the flow close the entry.
    if (closed_.exchange(true)) return Error();
    reader_->Close();
    // The timer is touched only on the strand. Cancelling also releases the reference that the
    // pending wait holds on the entry.
    asio::dispatch(strand_, [self = shared_from_this()] { self->idle_timer_.cancel(); });
    // The lock fails when the service is already being destroyed; its own Close has emptied the
    // table by then.
    if (auto service = service_.lock()) service->Remove(this);
    if (on_close_) {
      // Moving the function to a local frees whatever it captured as soon as it has run, rather
      // than when the last holder drops the entry.
      auto fn = std::move(on_close_);
      on_close_ = nullptr;
      fn();
    }
    EndHandler();
    return Error();
  }

  void SetReadDeadline(adapter::Deadline d) override { reader_->SetDeadline(d); }
  // Writes never wait.
  void SetWriteDeadline(adapter::Deadline) override {}

  void SetTimeout(std::chrono::nanoseconds timeout) override {
    if (timeout.count() <= 0) return;
    int64_t cur = timeout_.load();
    // A failed exchange reloads cur, so concurrent calls settle on the smallest value. From 10 s,
    // a call with 60 s stores nothing and one with 100 ms is stored.
    while (timeout.count() < cur && !timeout_.compare_exchange_weak(cur, timeout.count())) {
    }
    asio::dispatch(strand_, [self = shared_from_this()] { self->ArmIdle(); });
  }
  std::chrono::nanoseconds Timeout() const override { return std::chrono::nanoseconds(timeout_.load()); }

  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    auto self = shared_from_this();
    // Lives in the coroutine frame, so Push can write through it while the read is suspended.
    Lent lent{&buf, {}};
    Reader::Lend lend{&lent};
    // Queued datagrams are delivered before the close is.
    auto item = co_await reader_->ReadLending(adapter::ErrClosed(), &lend);
    if (!item) co_return item.error();
    // No item means Push filled buf directly and left the destination in lent.
    if (!*item) co_return std::move(lent.destination);
    buf.AppendWhatFits((*item)->payload.Bytes());
    co_return std::move((*item)->destination);
  }

  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    if (closed_) co_return adapter::ErrClosed();
    co_return writer_->WritePacket(std::move(buf), std::move(destination));
  }

 private:
  void EndHandler() {
    std::shared_ptr<PacketHandler> handler;
    {
      std::lock_guard lock(handler_mu_);
      // Without a handler the ended flag stays unset, so one installed after Close is still
      // accepted and then told of the end by SetPacketHandler.
      if (handler_ended_ || !handler_) return;
      handler_ended_ = true;
      // A handler may hold the entry: letting it go breaks the cycle.
      handler = std::move(handler_);
    }
    handler->Close();
  }

  // On the strand.
  void ArmIdle() {
    // Close sets closed_ before it posts the cancel, so an arm that runs after the cancel stops
    // here instead of holding the entry until expiry.
    if (closed_) return;
    auto deadline =
        Clock::time_point(Clock::duration(last_.load())) + std::chrono::nanoseconds(timeout_.load());
    // Setting a new expiry cancels the earlier wait, whose callback returns on its error code, so
    // re-arming leaves one live wait.
    idle_timer_.expires_at(deadline);
    idle_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed_) return;
      // Push only updates last_, never the timer, so the deadline is worked out again on expiry.
      // With 150 ms and datagrams at 0 and 60 ms, the timer fires at 150, finds 210 due and waits
      // again.
      auto due = Clock::time_point(Clock::duration(self->last_.load())) +
                 std::chrono::nanoseconds(self->timeout_.load());
      if (Clock::now() >= due) {
        self->Close();
      } else {
        self->ArmIdle();
      }
    });
  }

  tarvo::IoStrand strand_;
  std::weak_ptr<Service> service_;
  Key key_;
  std::shared_ptr<PacketWriter> writer_;
  std::function<void()> on_close_;
  Socksaddr destination_;
  std::shared_ptr<Reader> reader_;
  asio::steady_timer idle_timer_;
  std::atomic<int64_t> timeout_;
  std::atomic<int64_t> last_;
  std::atomic<bool> closed_{false};
  // Guards handler_ and handler_ended_, and makes the choice between handler and queue one step
  // with the switch in SetPacketHandler.
  std::mutex handler_mu_;
  std::shared_ptr<PacketHandler> handler_;
  bool handler_ended_ = false;
};

std::shared_ptr<Service> Service::New(asio::any_io_executor executor, std::weak_ptr<Handler> handler,
                                      PrepareFunc prepare, std::chrono::nanoseconds timeout,
                                      size_t max_entries, bool per_destination) {
  return std::shared_ptr<Service>(new Service(std::move(executor), std::move(handler), std::move(prepare), timeout,
                                              max_entries, per_destination));
}

std::shared_ptr<Service> Service::NewOnStrand(tarvo::IoStrand strand,
                                              std::weak_ptr<Handler> handler, PrepareFunc prepare,
                                              std::chrono::nanoseconds timeout, size_t max_entries,
                                              bool per_destination) {
  auto service = New(strand, std::move(handler), std::move(prepare), timeout, max_entries, per_destination);
  // Set before the service is returned, so no entry can be created without it.
  service->shared_strand_ = std::move(strand);
  return service;
}

Service::Service(asio::any_io_executor executor, std::weak_ptr<Handler> handler, PrepareFunc prepare,
                 std::chrono::nanoseconds timeout, size_t max_entries, bool per_destination)
    : executor_(std::move(executor)),
      handler_(std::move(handler)),
      prepare_(std::move(prepare)),
      timeout_(timeout),
      max_entries_(max_entries == 0 ? kDefaultMaxEntries : max_entries),
      per_destination_(per_destination) {}

Service::~Service() { Close(); }

std::shared_ptr<Service::Entry> Service::Find(const Key& key, bool* closed) {
  std::lock_guard lock(mu_);
  if (closed) *closed = closed_;
  if (closed_) return nullptr;
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Splicing moves the node without invalidating iterators, so the map needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  return *it->second;
}

bool Service::NewPacketToEntry(std::span<const uint8_t> payload, const Socksaddr& source,
                               const Socksaddr& destination) {
  auto entry = Find(KeyOf(source, destination));
  if (!entry) return false;
  entry->Push(payload, destination);
  return true;
}

void Service::NewPacket(std::span<const uint8_t> payload, const Socksaddr& source,
                        const Socksaddr& destination) {
  const Key key = KeyOf(source, destination);
  bool closed = false;
  if (auto found = Find(key, &closed)) {
    found->Push(payload, destination);
    return;
  }
  if (closed) return;
  // Runs without mu_, so the owner's callback may call back into the table.
  Prepared prepared = prepare_(source, destination);
  if (!prepared.accept || !prepared.writer) {
    // A refused client has no entry to run this later.
    if (prepared.on_close) prepared.on_close();
    return;
  }
  ContextPtr ctx = prepared.ctx;
  auto entry = std::make_shared<Entry>(shared_strand_ ? *shared_strand_ : tarvo::MakeIoStrand(executor_),
                                       weak_from_this(), key, std::move(prepared), destination, timeout_);
  std::vector<std::shared_ptr<Entry>> evicted;
  {
    std::lock_guard lock(mu_);
    // Checked again because the table may have closed while prepare_ ran; the entry is then closed
    // below, which still runs on_close.
    if (closed_) {
      evicted.push_back(entry);
      entry = nullptr;
    } else {
      lru_.push_front(entry);
      entries_[key] = lru_.begin();
      // The newcomer is at the front and the limit is at least 1, so it is not the one evicted.
      // The map entry goes first because its key is read from the list's last node.
      while (lru_.size() > max_entries_) {
        evicted.push_back(lru_.back());
        entries_.erase(lru_.back()->key());
        lru_.pop_back();
      }
    }
  }
  for (auto& e : evicted) e->Close();
  if (!entry) return;
  entry->StartIdleTimer();
  auto handler = handler_.lock();
  if (!handler) {
    entry->Close();
    return;
  }
  // Posted, so the flow starts outside this call; the first datagram is pushed below without
  // waiting for it.
  asio::post(executor_, [handler, ctx, entry, source, destination] {
    handler->NewPacketConnectionEx(ctx, entry, source, destination,
                                   adapter::OnClose([entry](Error) { entry->Close(); }));
  });
  entry->Push(payload, destination);
}

void Service::Remove(const Entry* entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(entry->key());
  // Compares the pointer as well as the key, so an old entry that closes late cannot remove its
  // successor for the same client.
  if (it == entries_.end() || it->second->get() != entry) return;
  lru_.erase(it->second);
  entries_.erase(it);
}

void Service::Close() {
  std::list<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    entries_.clear();
    // Emptying the table first means each entry's Remove finds nothing, and the loop below walks a
    // list no one else can change.
    all.swap(lru_);
  }
  for (auto& e : all) e->Close();
}

size_t Service::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace corvane::udpnat
