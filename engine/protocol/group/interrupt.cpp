/*
 * Wraps streams and datagram sockets so that a group can later close the ones it handed out. Each
 * wrapper is listed under a fresh id; its Close removes that id, and Interrupt closes the wrappers
 * still listed. Group and wrappers hold each other only weakly, so neither keeps the other alive.
 * One mutex guards the id counter, the sweep threshold and the entries.
 */
#include "engine/protocol/group/interrupt.h"

#include <algorithm>
#include <vector>

#include "engine/adapter/forwarding.h"

namespace corvane::group {
namespace {

const ContextKey<bool> kExternalKey{"group-external-connection"};

// Forwards everything; adds nothing to either direction, so a relay may work
// on the stream beneath.
class TrackedStream final : public adapter::ForwardingStream {
 public:
  TrackedStream(adapter::StreamPtr inner, std::shared_ptr<InterruptGroup> group)
      : ForwardingStream(std::move(inner)), group_(std::move(group)) {}
  // The id comes from Add, which needs the finished wrapper, so it cannot be a constructor
  // argument. Ids start at 1, so the initial 0 matches no entry.
  void SetId(uint64_t id) { id_ = id; }

  Error Close() override {
    // If the group is already gone, only the inner stream is closed. Removing an id that Interrupt
    // has dropped does nothing.
    if (auto g = group_.lock()) g->Remove(id_);
    return inner_->Close();
  }

 private:
  std::weak_ptr<InterruptGroup> group_;
  uint64_t id_ = 0;
};

class TrackedSocket final : public adapter::ForwardingDatagramSocket {
 public:
  TrackedSocket(adapter::DatagramSocketPtr inner, std::shared_ptr<InterruptGroup> group)
      : ForwardingDatagramSocket(std::move(inner)), group_(std::move(group)) {}
  void SetId(uint64_t id) { id_ = id; }

  Error Close() override {
    if (auto g = group_.lock()) g->Remove(id_);
    return inner_->Close();
  }

 private:
  std::weak_ptr<InterruptGroup> group_;
  uint64_t id_ = 0;
};

}  // namespace

ContextPtr ContextWithIsExternalConnection(ContextPtr ctx) {
  return WithValue(std::move(ctx), kExternalKey, true);
}

bool IsExternalConnectionFromContext(const ContextPtr& ctx) {
  // A null context and one without the mark both count as not external.
  const bool* v = ctx ? ctx->Value(kExternalKey) : nullptr;
  return v != nullptr && *v;
}

uint64_t InterruptGroup::Add(std::weak_ptr<adapter::Conn> conn, bool external) {
  std::lock_guard lock(mu_);
  // A wrapper dropped without Close leaves an expired entry; sweep them now
  // and then, each sweep after the list has doubled, so adding stays cheap.
  if (entries_.size() >= sweep_at_) {
    std::erase_if(entries_, [](const auto& e) { return e.second.conn.expired(); });
    // With 100 live entries left the next sweep waits for 200; with 10 left it waits for 64.
    sweep_at_ = std::max<size_t>(64, entries_.size() * 2);
  }
  uint64_t id = next_++;
  entries_.emplace(id, Entry{std::move(conn), external});
  return id;
}

adapter::StreamPtr InterruptGroup::NewConn(adapter::StreamPtr conn, bool external) {
  // shared_from_this requires the group itself to be owned by a shared_ptr.
  auto wrapper = std::make_shared<TrackedStream>(std::move(conn), shared_from_this());
  wrapper->SetId(Add(wrapper, external));
  return wrapper;
}

adapter::DatagramSocketPtr InterruptGroup::NewPacketConn(adapter::DatagramSocketPtr conn, bool external) {
  auto wrapper = std::make_shared<TrackedSocket>(std::move(conn), shared_from_this());
  wrapper->SetId(Add(wrapper, external));
  return wrapper;
}

void InterruptGroup::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

size_t InterruptGroup::Count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void InterruptGroup::Interrupt(bool interrupt_external) {
  // These strong references keep the wrappers alive from the moment their entries are dropped
  // until they are closed.
  std::vector<std::shared_ptr<adapter::Conn>> to_close;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.external && !interrupt_external) {
        ++it;
        continue;
      }
      // A wrapper that has already expired needs no close, but its entry goes too.
      if (auto c = it->second.conn.lock()) to_close.push_back(std::move(c));
      it = entries_.erase(it);
    }
  }
  // Closed outside the lock: a wrapper's close comes back to Remove.
  for (auto& c : to_close) c->Close();
}

}  // namespace corvane::group
