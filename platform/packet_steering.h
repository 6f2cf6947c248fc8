#pragma once
// Deciding new connections in user space and steering them in the kernel: the
// first packet of each connection without a decision waits in a queue for a
// verdict whose mark the kernel keeps for the whole connection; marked traffic
// is routed to local transparent listeners.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/netaddr.h"

namespace tarvo::platform {

struct SteeringRules {
  std::string chain;              // prefix of the rules' own chains
  uint16_t queue = 0;             // queue number
  uint32_t own_mark = 0;          // socket mark of the steering program's own sockets: never queued
  uint32_t direct_mark = 0;       // a connection left alone
  uint32_t proxy_mark = 0;        // a connection steered to the listeners below
  uint16_t tcp_port = 0;          // transparent TCP listener on 127.0.0.1 and ::1
  uint16_t udp_port = 0;          // transparent UDP listener on 127.0.0.1 and ::1
  uint32_t route_table = 0;       // routing table that delivers proxy-marked packets locally
  uint32_t rule_priority = 0;     // priority of the policy rule that selects it
  bool snoop_dns_answers = true;  // queue UDP answers from port 53 too
};

// Installs the rules (first removing what a previous run left). The error
// keeps the failed command's errno where it had one.
Error InstallSteering(const SteeringRules& rules);
// Removes everything InstallSteering installs; missing pieces are no error.
void RemoveSteering(const SteeringRules& rules);

// Takes the mark off the connection of this original-direction tuple, so that
// its next packet is queued for a decision again. A connection that is gone
// is no error.
Error ClearConnectionMark(bool udp, const IPAddr& src, uint16_t src_port, const IPAddr& dst,
                          uint16_t dst_port);

// Takes the mark off every connection whose mark, under mask, equals mark:
// their next packets are decided again by whatever rules then stand. The
// connections themselves stay, so nothing that depends on their state (an
// address translation, a firewall that lets answers in) loses them.
Error ClearConnectionMarks(uint32_t mark, uint32_t mask);

// Marks a socket so that its traffic is never queued.
Error SetSocketMark(int fd, uint32_t mark);

struct QueuedPacket {
  uint32_t id = 0;
  const uint8_t* data = nullptr;  // the IP header onwards; valid until the next Receive
  size_t len = 0;
  bool inbound = false;  // an answer arriving, not a packet leaving
};

class PacketQueue {
 public:
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Binds the queue; max_len packets may wait in the kernel. Failures carry
  // the errno (EPERM without privileges).
  static Result<std::unique_ptr<PacketQueue>> Open(uint16_t queue, uint32_t max_len);
  // The next packet. After Shutdown, an error that ShutDown() recognises.
  Result<QueuedPacket> Receive();
  // Accepts (with a mark when mark is non-zero) or drops a packet.
  Error Verdict(uint32_t id, bool accept, uint32_t mark);
  // Wakes a blocked Receive and makes later ones fail; any thread may call it.
  void Shutdown();
  static bool IsShutdown(const Error& e);

 private:
  PacketQueue(int fd, int wake_fd, uint16_t queue);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::platform
