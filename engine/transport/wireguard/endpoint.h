#pragma once
// The WireGuard half of the "wireguard" endpoint: one device of ours, its
// configuration text, the bind that carries its messages and the tunnel
// device it reads and writes plain IP packets on.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/adapter/router.h"
#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "engine/transport/wireguard/config.h"
#include "wireguard/driver.h"

namespace corvane::pause {
class Manager;
}

namespace corvane::transport::wireguard {

using adapter::DatagramSocketPtr;
using adapter::StreamPtr;
using Dialer = std::shared_ptr<adapter::Dialer>;

struct DeviceOptions {
  ContextPtr context;
  std::shared_ptr<log::ContextLogger> logger;
  bool system = false;
  std::chrono::nanoseconds udp_timeout{0};
  std::chrono::nanoseconds icmp_timeout{0};
  std::function<Dialer(const std::string& interface_name)> create_dialer;
  std::string name;
  uint32_t mtu = 0;
  std::vector<Prefix> address;
  std::vector<Prefix> allowed_address;
};

// The plain-IP side of an endpoint.
class Device {
 public:
  virtual ~Device() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  // Where the WireGuard device reads and writes its packets.
  virtual tarvo::wireguard::Tun* Tun() = 0;
  virtual IPAddr Inet4Address() const = 0;
  virtual IPAddr Inet6Address() const = 0;
  virtual uint32_t MTU() const = 0;
  virtual boost::asio::awaitable<Result<StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                                Socksaddr destination) = 0;
  virtual boost::asio::awaitable<Result<DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                         Socksaddr destination) = 0;
};

// "wg" and one more than the highest N of the interfaces named "wg" + N
// (N a decimal that fits a signed 16-bit number); "wg0" when there is none,
// "wg" when the interfaces cannot be listed.
std::string FreeInterfaceName(const std::vector<std::string>* names = nullptr);

// A tunnel adapter of the operating system: the system reaches the peers
// through it, the engine's dials are sockets bound to it. No routes.
Result<std::unique_ptr<Device>> NewSystemDevice(const DeviceOptions& options);
// The device the options ask for.
Result<std::unique_ptr<Device>> NewDevice(const DeviceOptions& options);

struct EndpointOptions {
  ContextPtr context;
  std::shared_ptr<log::ContextLogger> logger;
  bool system = false;
  std::chrono::nanoseconds udp_timeout{0};
  std::chrono::nanoseconds icmp_timeout{0};
  Dialer dialer;
  std::function<Dialer(const std::string& interface_name)> create_dialer;
  std::string name;
  uint32_t mtu = 0;
  std::vector<Prefix> address;
  std::string private_key;
  uint16_t listen_port = 0;
  std::function<Result<IPAddr>(const std::string& domain)> resolve_peer;
  std::vector<PeerOptions> peers;
  int workers = 0;
};

class Endpoint {
 public:
  static Result<std::unique_ptr<Endpoint>> New(EndpointOptions options);
  ~Endpoint();

  // Called with false in "start" and true in "post-start"; the work runs
  // once, in "post-start" only when a peer must be resolved.
  Error Start(bool resolve);
  Error Close();
  boost::asio::awaitable<Result<StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                        Socksaddr destination);
  boost::asio::awaitable<Result<DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination);
  // The public key (hexadecimal) of the peer whose allowed IPs hold `ip`.
  std::optional<std::string> Lookup(const IPAddr& ip);
  // Down on pause, up on wake.
  void Pause(bool paused);

  const std::string& config_text_for_test() const { return last_config_; }
  uint32_t mtu() const { return options_.mtu; }

 private:
  Endpoint() = default;

  EndpointOptions options_;
  PreparedConfig config_;
  std::unique_ptr<Device> tun_device_;
  std::unique_ptr<tarvo::wireguard::Bind> bind_;
  std::mutex mu_;
  std::unique_ptr<tarvo::wireguard::Driver> device_;
  std::string last_config_;
  std::shared_ptr<pause::Manager> pause_;
  uint64_t pause_callback_ = 0;
};

}  // namespace corvane::transport::wireguard
