#pragma once
// The listener and UDP NAT table an inbound that takes bare datagrams owns:
// the table is made before the listener that feeds it, and both end together.
#include <memory>

#include "engine/adapter/adapter.h"
#include "engine/common/listener/listener.h"
#include "engine/common/udpnat/udpnat.h"

namespace corvane::common {

class ListenerInbound : public adapter::Inbound {
 public:
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  const std::shared_ptr<listener::Listener>& GetListener() const { return listener_; }

 protected:
  // Makes the NAT table when `prepare` is set (its idle time-out is the
  // listen options' UDP time-out, or the default), then the listener.
  Error Listen(listener::Options options, std::weak_ptr<udpnat::Handler> handler = {},
               udpnat::PrepareFunc prepare = nullptr);

  std::shared_ptr<listener::Listener> listener_;
  std::shared_ptr<udpnat::Service> udp_nat_;
};

}  // namespace corvane::common
