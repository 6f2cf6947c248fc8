#pragma once
// One run of the library: Start brings the packet path and its threads up,
// Stop wakes and joins every thread before it frees what they use.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/packet_steering.h"
#include "vantrell/core/core.h"
#include "vantrell/core/tcp_relay.h"
#include "vantrell/core/udp_relay.h"
#include "vantrell/core/vantrell_core.h"

namespace vantrell {

// Where the relays join a run: started before the capture opens, stopped
// after it closed. They also list their live connections first in GetFlows.
struct RelayHooks {
  std::function<bool()> start;  // false ends the Start
  std::function<void()> stop;
  std::function<uint32_t(flow_info* records, uint32_t room)> list_connections;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();

  Core& core() { return core_; }
  // Only a test changes the queue and rule names, so that runs never meet.
  void SetSteering(const tarvo::platform::SteeringRules& rules) { steering_ = rules; }

  int Start();
  int Stop();
  uint32_t GetFlows(flow_info* records, uint32_t count);

 private:
  void PacketThread();
  void PurgeThread();
  void WakeAndJoin();
  // Takes the run's marks off every connection.
  void ClearMarks();
  std::string ProcessNameFor(uint32_t pid);

  Core core_;
  TcpRelay tcp_relay_{core_};
  UdpRelay udp_relay_{core_};
  RelayHooks relays_;
  tarvo::platform::SteeringRules steering_;
  std::unique_ptr<tarvo::platform::PacketQueue> queue_;
  std::thread packet_thread_, purge_thread_;
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool relays_started_ = false;

  struct NameSlot {
    uint32_t pid = 0;
    uint64_t time = 0;
    char name[40] = {};
  };
  NameSlot names_[64];
  std::atomic<int> names_busy_{0};
};

// The library's one runtime, made at first use.
Runtime& GetRuntime();
// Ends it (the library is being unloaded).
void EndRuntime();

}  // namespace vantrell
