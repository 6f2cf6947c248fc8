#pragma once
// Connections a group opened, so that a change of its selection can close
// them. A connection opened for a flow that arrived from outside the engine is
// "external" and survives an ordinary interrupt.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"

namespace corvane::group {

namespace asio = boost::asio;

// A context whose connections count as external.
ContextPtr ContextWithIsExternalConnection(ContextPtr ctx);
bool IsExternalConnectionFromContext(const ContextPtr& ctx);

class InterruptGroup : public std::enable_shared_from_this<InterruptGroup> {
 public:
  // Wrappers whose Close also leaves the group.
  adapter::StreamPtr NewConn(adapter::StreamPtr conn, bool external);
  adapter::DatagramSocketPtr NewPacketConn(adapter::DatagramSocketPtr conn, bool external);
  // Closes and drops every connection that is not external, and the external
  // ones too when asked.
  void Interrupt(bool interrupt_external);
  size_t Count() const;

  // For the wrappers.
  void Remove(uint64_t id);

 private:
  struct Entry {
    std::weak_ptr<adapter::Conn> conn;
    bool external;
  };
  uint64_t Add(std::weak_ptr<adapter::Conn> conn, bool external);

  mutable std::mutex mu_;
  uint64_t next_ = 1;
  size_t sweep_at_ = 64;
  std::map<uint64_t, Entry> entries_;
};

}  // namespace corvane::group
