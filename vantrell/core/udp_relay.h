#pragma once
// The UDP relay behind port 34011: datagrams of proxied flows arrive through
// the steering on 127.0.0.1 or ::1 with their destination in the control data;
// each goes to its flow's SOCKS5 proxy under the UDP request header over one
// association per configuration. Answers go back to the flow's client from a
// socket bound to the address they came from, so the application sees them
// come from the destination it addressed.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantrell/core/core.h"

namespace vantrell {

inline constexpr size_t kMaxUdpPayload4 = 65525;
inline constexpr size_t kMaxUdpPayload6 = 65513;

// The SOCKS5 UDP request header for a destination: 10 bytes for IPv4, 22 for
// IPv6, written to out; its size.
size_t EncodeUdpHeader(const Address& dest, uint16_t port, uint8_t* out);

// The sender of an answer from the proxy's relay and where its payload starts.
struct UdpAnswer {
  Address from;
  uint16_t port = 0;
  size_t header = 0;
};
// False for what is dropped: short, a fragment, or an address type other than
// IPv4 and IPv6.
bool DecodeUdpHeader(const uint8_t* data, size_t len, UdpAnswer* out);

// One configuration's UDP association: the relay thread's alone. The
// credentials are kept to tell when the configuration was edited.
struct Association {
  std::string host;
  uint16_t port = 0;
  std::string username, password;
  int control = -1, udp = -1;
  sockaddr_in relay{};
  bool ready = false;
  uint64_t last_attempt = 0;
  bool attempted = false;
};

class UdpRelay {
 public:
  explicit UdpRelay(Core& core) : core_(core) {}
  ~UdpRelay() { Stop(); }

  // Binds the relay sockets and starts the thread; false when the IPv4 socket
  // cannot be bound (the run goes on without UDP).
  bool Start();
  void Stop();
  // Ends an association's handshake under way, and any begun until the next
  // Start, at once: a stop that first takes its rules down (which takes as
  // long as the programs it runs) does not leave the relay waiting on a
  // proxy that never answers meanwhile.
  void AbortHandshakes();

 private:
  // Brings the association of this configuration up (1 s retry guard): true
  // when it is up.
  bool Establish(uint32_t id, const ProxyConfig& config, uint64_t now);
  Association* Find(uint32_t id);
  void Loop();
  void Close(uint32_t id, Association& a);
  void Reconcile();
  bool ClientDatagram(int fd, bool v6);
  void Answer(uint32_t id, Association& a);
  bool SendToProxy(uint32_t id, const ProxyConfig& config, const uint8_t* data, size_t len, bool log);
  void ReplyToClient(const FlowView& flow, const UdpAnswer& answer, const uint8_t* payload, size_t len);
  int ReplySocket(const Address& from, uint16_t port);

  // The control connection being made, which Stop shuts down so that the
  // thread's connect and handshake end at once.
  void SetEstablishing(int fd);

  Core& core_;
  std::thread thread_;
  std::mutex establishing_mu_;
  int establishing_ = -1;
  bool aborting_ = false;  // under establishing_mu_
  int relay4_ = -1, relay6_ = -1, wake_ = -1;
  std::map<uint32_t, Association> assocs_;
  uint64_t seen_changes_ = 0;
  struct ReplySlot {
    Address addr;
    uint16_t port = 0;
    int fd = -1;
    uint64_t used = 0;
  };
  std::vector<ReplySlot> replies_;
  std::vector<uint8_t> buffer_;
};

}  // namespace vantrell
