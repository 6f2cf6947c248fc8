#include "engine/protocol/group/interrupt.h"

#include <algorithm>
#include <vector>

namespace corvane::group {
namespace {

const ContextKey<bool> kExternalKey{"group-external-connection"};

// Forwards everything; adds nothing to either direction, so a relay may work
// on the stream beneath.
class TrackedStream final : public adapter::Stream {
 public:
  TrackedStream(adapter::StreamPtr inner, std::shared_ptr<InterruptGroup> group)
      : inner_(std::move(inner)), group_(std::move(group)) {}
  void SetId(uint64_t id) { id_ = id; }

  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  Error Close() override {
    if (auto g = group_.lock()) g->Remove(id_);
    return inner_->Close();
  }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { inner_->SetWriteDeadline(d); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  asio::awaitable<Error> WriteBuffer(adapter::PacketBuffer buf) override {
    return inner_->WriteBuffer(std::move(buf));
  }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool NeedHandshake() const override { return inner_->NeedHandshake(); }
  size_t FrontHeadroom() const override { return inner_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return inner_->RearHeadroom(); }
  std::shared_ptr<adapter::Stream> Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  adapter::StreamPtr inner_;
  std::weak_ptr<InterruptGroup> group_;
  uint64_t id_ = 0;
};

class TrackedSocket final : public adapter::DatagramSocket {
 public:
  TrackedSocket(adapter::DatagramSocketPtr inner, std::shared_ptr<InterruptGroup> group)
      : inner_(std::move(inner)), group_(std::move(group)) {}
  void SetId(uint64_t id) { id_ = id; }

  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  Error Close() override {
    if (auto g = group_.lock()) g->Remove(id_);
    return inner_->Close();
  }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { inner_->SetWriteDeadline(d); }
  asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    return inner_->ReadFrom(buf);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) override {
    return inner_->WriteTo(buf, std::move(to));
  }

 private:
  adapter::DatagramSocketPtr inner_;
  std::weak_ptr<InterruptGroup> group_;
  uint64_t id_ = 0;
};

}  // namespace

ContextPtr ContextWithIsExternalConnection(ContextPtr ctx) {
  return WithValue(std::move(ctx), kExternalKey, true);
}

bool IsExternalConnectionFromContext(const ContextPtr& ctx) {
  const bool* v = ctx ? ctx->Value(kExternalKey) : nullptr;
  return v != nullptr && *v;
}

uint64_t InterruptGroup::Add(std::weak_ptr<adapter::Conn> conn, bool external) {
  std::lock_guard lock(mu_);
  // A wrapper dropped without Close leaves an expired entry; sweep them now
  // and then, each sweep after the list has doubled, so adding stays cheap.
  if (entries_.size() >= sweep_at_) {
    std::erase_if(entries_, [](const auto& e) { return e.second.conn.expired(); });
    sweep_at_ = std::max<size_t>(64, entries_.size() * 2);
  }
  uint64_t id = next_++;
  entries_.emplace(id, Entry{std::move(conn), external});
  return id;
}

adapter::StreamPtr InterruptGroup::NewConn(adapter::StreamPtr conn, bool external) {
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
  std::vector<std::shared_ptr<adapter::Conn>> to_close;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.external && !interrupt_external) {
        ++it;
        continue;
      }
      if (auto c = it->second.conn.lock()) to_close.push_back(std::move(c));
      it = entries_.erase(it);
    }
  }
  // Closed outside the lock: a wrapper's close comes back to Remove.
  for (auto& c : to_close) c->Close();
}

}  // namespace corvane::group
