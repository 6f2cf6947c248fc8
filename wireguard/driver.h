#pragma once
// A Device put to work: threads that read the tunnel, receive from the UDP
// bind and fire the timers, around the state machine under one lock. The
// tunnel and the bind are interfaces, so the engine gives its own (a
// user-space stack, a bind through a detour) and a plain adapter uses the
// file-descriptor and socket versions below.

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "wireguard/device.h"

namespace tarvo::wireguard {

// The plain-IP side.
class Tun {
 public:
  virtual ~Tun() = default;
  // Blocks for one packet and returns its size; an error once the tunnel is
  // closed, which ends the reading.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Error Write(std::span<const uint8_t> packet) = 0;
  // Wakes a blocked Read for good.
  virtual void Close() = 0;
};

// Reserved bytes 1 to 3 of a message, which some servers use to tell
// clients apart; zero in the protocol itself.
using Reserved = std::array<uint8_t, 3>;

// The encrypted side.
class Bind {
 public:
  virtual ~Bind() = default;
  // Starts an open period; the local port, 0 for a bind without one.
  virtual Result<uint16_t> Open(uint16_t port) = 0;
  // Blocks for one message; 0 bytes and no error mean "nothing now, call
  // again", an error that the bind was closed.
  virtual Result<size_t> Receive(std::span<uint8_t> buf, UdpAddr* from) = 0;
  // May change the reserved bytes of `msg` in place.
  virtual Error Send(std::span<uint8_t> msg, const UdpAddr& to) = 0;
  virtual void SetReservedForEndpoint(const UdpAddr& endpoint, const Reserved& reserved) = 0;
  virtual void Close() = 0;
};

// Places reserved bytes into a message longer than 3 bytes, or clears them.
inline void PutReserved(std::span<uint8_t> msg, const Reserved& reserved) {
  if (msg.size() > 3) {
    msg[1] = reserved[0];
    msg[2] = reserved[1];
    msg[3] = reserved[2];
  }
}

// A bind of its own: one UDP socket (both families where the system has
// IPv6), with reserved bytes for the endpoints registered for them.
class StdBind : public Bind {
 public:
  // `control` is applied to each new socket before it is bound (interface
  // binding and the like); its error fails Open.
  explicit StdBind(std::function<Error(int fd)> control = nullptr);
  ~StdBind() override;

  Result<uint16_t> Open(uint16_t port) override;
  Result<size_t> Receive(std::span<uint8_t> buf, UdpAddr* from) override;
  Error Send(std::span<uint8_t> msg, const UdpAddr& to) override;
  void SetReservedForEndpoint(const UdpAddr& endpoint, const Reserved& reserved) override;
  void Close() override;

 private:
  std::function<Error(int)> control_;
  std::mutex mu_;
  int fd_ = -1;
  bool v6_ = false;
  int wake_[2] = {-1, -1};
  std::vector<std::pair<UdpAddr, Reserved>> reserved_;
};

// A tunnel over a non-blocking descriptor that carries one IP packet per
// read and write (a TUN device without offloads).
class FdTun : public Tun {
 public:
  explicit FdTun(int fd);
  ~FdTun() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Write(std::span<const uint8_t> packet) override;
  void Close() override;

 private:
  int fd_;
  int wake_[2] = {-1, -1};
};

class Driver {
 public:
  struct Options {
    Tun* tun = nullptr;
    Bind* bind = nullptr;
    uint32_t mtu = 1420;
    // Lines of the device's own log; the texts are lower-case.
    std::function<void(std::string_view)> debug;
    std::function<void(std::string_view)> error;
  };

  explicit Driver(Options options);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  Error IpcSet(std::string_view text);
  std::string IpcGet();
  // Opens the bind and brings the device up; Down closes the bind and
  // forgets the sessions. Both may be repeated.
  Error Up();
  void Down();
  // Down, then stops the tunnel reader and the timers. Idempotent.
  void Close();

  // The bind's port of the current open period; 0 while down or for a bind
  // without a port of its own.
  uint16_t port();
  // The public key of the peer whose allowed IPs hold `ip`.
  std::optional<Key> Lookup(const IPAddr& ip);
  // Sends one IP packet to the peer owning its destination, from any thread.
  void InputPacket(std::span<const uint8_t> packet);
  DropCounters drops();

 private:
  void TunLoop();
  void ReceiveLoop();
  void TimerLoop();
  // Takes what the device wants sent and sends it outside the lock.
  void Flush(std::unique_lock<std::mutex>& lock);

  void NoteHandshake(TimePoint now);

  // Handshake messages a second past which the device is under load.
  static constexpr int kHandshakesUnderLoad = 256;

  Options options_;
  std::mutex mu_;
  std::condition_variable timer_cv_;
  Device device_;
  bool closed_ = false;
  bool up_ = false;
  std::optional<TimePoint> timer_target_;
  uint16_t port_ = 0;
  TimePoint handshake_window_start_{};
  int handshakes_in_window_ = 0;
  TimePoint under_load_until_{};
  std::thread tun_thread_;
  std::thread receive_thread_;
  std::thread timer_thread_;
  std::mutex updown_mu_;  // serialises Up, Down and Close
};

}  // namespace tarvo::wireguard
