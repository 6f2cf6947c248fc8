#pragma once
// What the QUIC proxy outbounds (Hysteria, Hysteria2, TUIC) share: every TCP
// flow a stream and every UDP flow a session of the one connection their
// client keeps to the server, which an interface change or Close ends.

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/registry.h"

namespace corvane::common {

namespace asio = boost::asio;

class QuicOutbound : public adapter::Outbound,
                     public adapter::InterfaceUpdateListener,
                     public adapter::Closable {
 public:
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return network_; }

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override;
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override;

  // Flows on the connection made over the old interface fail with "network
  // changed"; the next dial makes a new one.
  void InterfaceUpdated() override;
  Error Close() override;

 protected:
  // close_error: what flows still open fail with once the outbound closes.
  QuicOutbound(std::string type, Error close_error);

  void Take(const std::string& tag, std::vector<std::string> network, const std::string& detour,
            adapter::LoggerPtr logger);

  // A stream of the shared connection to destination.
  virtual asio::awaitable<Result<adapter::StreamPtr>> DialStream(ContextPtr ctx, Socksaddr destination) = 0;
  // Throws the shared connection away.
  virtual void CloseClient(Error err) = 0;
  // One UDP session for an unconnected flow to destination.
  virtual asio::awaitable<Result<adapter::DatagramSocketPtr>> OpenSession(ContextPtr ctx,
                                                                          Socksaddr destination) = 0;
  // A UDP flow bound to destination; by default a session of its own.
  virtual asio::awaitable<Result<adapter::StreamPtr>> DialPackets(ContextPtr ctx, Socksaddr destination);

  adapter::LoggerPtr logger_;

 private:
  std::string type_;
  Error close_error_;
  std::string tag_;
  std::vector<std::string> network_;
  std::vector<std::string> dependencies_;
};

// The outbound over one protocol's client.
template <class Client>
class QuicClientOutbound : public QuicOutbound {
 public:
  // The client beneath (tests look at its connection and settings).
  const std::shared_ptr<Client>& client() const { return client_; }

 protected:
  using QuicOutbound::QuicOutbound;

  void Take(const std::string& tag, std::vector<std::string> network, const std::string& detour,
            adapter::LoggerPtr logger, std::shared_ptr<Client> client) {
    QuicOutbound::Take(tag, std::move(network), detour, std::move(logger));
    client_ = std::move(client);
  }
  asio::awaitable<Result<adapter::StreamPtr>> DialStream(ContextPtr ctx, Socksaddr destination) override {
    return client_->DialConn(std::move(ctx), std::move(destination));
  }
  void CloseClient(Error err) override { client_->CloseWithError(std::move(err)); }

  std::shared_ptr<Client> client_;
};

}  // namespace corvane::common
