#pragma once
// A UDP NAT table for inbounds that receive bare datagrams on one socket: each
// client (source address and port) becomes one packet flow, handed to the
// inbound's handler on a task of its own. Entries end after an idle time-out
// (counted from the client's last datagram) or when the table, full, evicts the
// least recently used one.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/strand.h"
#include "engine/adapter/conn.h"
#include "engine/common/context.h"

namespace corvane::udpnat {

namespace asio = boost::asio;

// Where an entry's replies go; called from the flow's reply task, one reply at
// a time, and must not block.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // `source` is the remote end the reply comes from. The buffer is consumed.
  virtual Error WritePacket(adapter::PacketBuffer buffer, Socksaddr source) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                                     Socksaddr destination, adapter::OnClose on_close) = 0;
};

// What the owner decides for a new client.
struct Prepared {
  bool accept = false;
  ContextPtr ctx;
  std::shared_ptr<PacketWriter> writer;
  std::function<void()> on_close;  // runs once when the entry ends; may be empty
};
using PrepareFunc = std::function<Prepared(const Socksaddr& source, const Socksaddr& destination)>;

// Takes an entry's datagrams in place of the flow's reads, for flows the
// engine answers itself without a read loop of its own.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  // Called on the table's receive task: must not block.
  virtual void NewPacketEx(adapter::PacketBuffer buffer, Socksaddr destination) = 0;
  // The entry ended; called once.
  virtual Error Close() = 0;
};

// A flow's packet connection. Reads return each datagram with the destination
// the client addressed; writes go to the entry's PacketWriter.
class Conn : public adapter::PacketConn, public adapter::IdleTimeoutConn {
 public:
  // Hands every later datagram of the entry, and those queued but not yet
  // read, to `handler`, and the entry's end to its Close. False when the
  // connection cannot (a wrapper that changes addresses on the way).
  virtual bool SetPacketHandler(std::shared_ptr<PacketHandler>) { return false; }
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static constexpr size_t kDefaultMaxEntries = 1024;
  static constexpr size_t kEntryQueueSize = 64;

  // Entries are per client; with `per_destination`, per client and
  // destination, as a stack that sees every datagram's own address keeps them.
  static std::shared_ptr<Service> New(asio::any_io_executor executor, std::weak_ptr<Handler> handler,
                                      PrepareFunc prepare, std::chrono::nanoseconds timeout,
                                      size_t max_entries = kDefaultMaxEntries, bool per_destination = false);
  // As New, with every entry on `strand` in place of a strand of its own:
  // for an owner that hands datagrams over from that strand, so a waiting
  // flow takes one without a pass from one strand to another. Its flows'
  // relays then share the owner's thread, as a stack's connections do.
  static std::shared_ptr<Service> NewOnStrand(tarvo::IoStrand strand,
                                              std::weak_ptr<Handler> handler, PrepareFunc prepare,
                                              std::chrono::nanoseconds timeout,
                                              size_t max_entries = kDefaultMaxEntries, bool per_destination = false);
  ~Service();

  // Copies the datagram into the entry of `source`, creating the entry first
  // when there is none. A full entry queue drops the datagram. A flow waiting
  // for it may take it here, on the caller's thread, before this returns
  // (and may end the entry): callers hold no lock a flow's relay may take.
  void NewPacket(std::span<const uint8_t> payload, const Socksaddr& source, const Socksaddr& destination);
  // NewPacket for a datagram whose entry exists; false, and nothing done,
  // when there is none.
  bool NewPacketToEntry(std::span<const uint8_t> payload, const Socksaddr& source, const Socksaddr& destination);
  // Ends every entry.
  void Close();
  size_t Size() const;
  // Whether the entry that would take this datagram exists.
  bool Has(const Socksaddr& source, const Socksaddr& destination) const;

 private:
  class Entry;
  friend class Entry;
  Service(asio::any_io_executor executor, std::weak_ptr<Handler> handler, PrepareFunc prepare,
          std::chrono::nanoseconds timeout, size_t max_entries, bool per_destination);
  void Remove(const Entry* entry);

  struct Key {
    IPAddr addr;
    uint16_t port;
    IPAddr to_addr;  // set only per destination
    uint16_t to_port = 0;
    bool operator==(const Key& o) const = default;
  };
  Key KeyOf(const Socksaddr& source, const Socksaddr& destination) const;
  // The entry of `key`, made the most recently used; none when there is
  // none, or when the table is closed, which `closed` then tells.
  std::shared_ptr<Entry> Find(const Key& key, bool* closed = nullptr);
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

  asio::any_io_executor executor_;
  std::optional<tarvo::IoStrand> shared_strand_;  // every entry's, when set
  std::weak_ptr<Handler> handler_;
  PrepareFunc prepare_;
  std::chrono::nanoseconds timeout_;
  size_t max_entries_;
  bool per_destination_;

  mutable std::mutex mu_;
  bool closed_ = false;
  // Most recently used at the front.
  std::list<std::shared_ptr<Entry>> lru_;
  std::unordered_map<Key, std::list<std::shared_ptr<Entry>>::iterator, KeyHash> entries_;
};

}  // namespace corvane::udpnat
