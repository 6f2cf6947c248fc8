#pragma once
// The TCP relay behind port 34010: the steering hands it each proxied
// connection of a selected program on 127.0.0.1 or ::1, with the captured
// destination as the accepted socket's local address. A set-up thread per
// connection opens the tunnel through the flow's proxy; epoll workers then
// copy both ways until either side ends.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vantrell/core/core.h"
#include "vantrell/core/vantrell_core.h"

namespace vantrell {

inline constexpr size_t kRelayBufferSize = 65536;
inline constexpr size_t kRelayPoolLimit = 256;

// Socket buffers of a new relayed connection: large while few are live, so a
// bulk flow keeps its window; smaller past that, bounding the kernel memory
// of many.
inline int RelaySocketBufferBytes(size_t live_connections) {
  return live_connections < 1024 ? 4194304 : 1048576;
}

// Free resources kept between bursts, so that idle directions hold none: up
// to Kind::kLimit stay, the rest are dropped. Kind says how one is made
// (Kind::kNone when none can be had) and dropped.
template <typename Kind>
class FreePool {
 public:
  using Item = typename Kind::Item;
  FreePool() = default;
  FreePool(const FreePool&) = delete;
  FreePool& operator=(const FreePool&) = delete;
  ~FreePool() { Clear(); }

  Item Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Item item = free_.back();
        free_.pop_back();
        return item;
      }
    }
    return Kind::Make();
  }
  void Give(Item item) {
    if (item == Kind::kNone) return;
    {
      std::lock_guard lock(mu_);
      if (free_.size() < Kind::kLimit) {
        free_.push_back(item);
        return;
      }
    }
    Kind::Drop(item);
  }
  void Clear() {
    std::vector<Item> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(free_);
    }
    for (Item item : gone) Kind::Drop(item);
  }
  size_t free_count() const {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Item> free_;
};

// Transfer buffers.
struct RelayBuffers {
  using Item = char*;
  static constexpr Item kNone = nullptr;
  static constexpr size_t kLimit = kRelayPoolLimit;
  static Item Make();
  static void Drop(Item buffer);
};
using BufferPool = FreePool<RelayBuffers>;

// Kernel pipes for bursts moved with splice (no copy through user space); a
// pipe is two descriptors. Only an empty pipe may be given back: one that
// still holds bytes of a connection that failed is closed instead.
struct RelayPipe {
  int read = -1, write = -1;
  bool operator==(const RelayPipe&) const = default;
};
struct RelayPipes {
  using Item = RelayPipe;
  static constexpr Item kNone{};
  static constexpr size_t kLimit = 256;
  static Item Make();
  static void Drop(Item pipe);
};

// Pipes as the relay holds them, a descriptor pair that -1 marks as none.
class PipePool : public FreePool<RelayPipes> {
 public:
  // false when no pipe can be had.
  bool Take(int fds[2]) {
    RelayPipe pipe = FreePool::Take();
    fds[0] = pipe.read;
    fds[1] = pipe.write;
    return pipe != RelayPipes::kNone;
  }
  void Give(int fds[2]) {
    FreePool::Give({fds[0], fds[1]});
    fds[0] = fds[1] = -1;
  }
};

class TcpRelay {
 public:
  explicit TcpRelay(Core& core);
  ~TcpRelay();

  // Binds the listeners and starts the threads; false only when nothing could
  // be started at all (a listener that cannot bind is logged, and the run goes on).
  bool Start();
  // Wakes every thread (sockets shut down) and joins it, then frees everything.
  void Stop();
  // The live relayed connections, newest first.
  uint32_t List(flow_info* records, uint32_t room);

  size_t live_connections() const { return live_connections_.load(); }
  size_t live_setups() const { return live_setups_.load(); }
  BufferPool& pool() { return pool_; }
  PipePool& pipes() { return pipes_; }
  // Only a test asks for the thread-pair path.
  void SetWorkerCount(int n) { worker_override_ = n; }
  // Bursts through pipes (the default) or through the buffers alone; set
  // before Start.
  void SetSplice(bool on) { splice_ = on; }

 private:
  struct Conn;
  struct Worker;
  struct Setup {
    std::thread thread;
    int client = -1, proxy = -1;  // what Stop shuts down to wake it
    bool done = false;
  };
  struct Handover {
    int client = -1;
    Address client_addr;
    uint16_t client_port = 0;
    Address dest;
    uint16_t dest_port = 0;
    uint32_t proxy_config_id = 0, pid = 0, rule_id = 0;
  };

  void ListenLoop();
  void Accept(int listener, bool v6);
  void SetupThread(Setup* slot, Handover h);
  bool OpenTunnel(Setup* slot, const Handover& h, int* proxy_out, std::string* early);
  void HandToWorker(Setup* slot, const Handover& h, int proxy, uint64_t early_bytes);
  void CopyPair(Setup* slot, const Handover& h, int proxy);
  void SetSlotSockets(Setup* slot, int client, int proxy);
  void CloseSlotSocket(int* fd, bool abort);
  void ReapSetups(bool all);
  void WorkerLoop(Worker* w);
  void CloseConn(Conn* c);
  void FreeConn(Conn* c);

  Core& core_;
  std::atomic<bool> open_{false};
  int listen4_ = -1, listen6_ = -1, wake_ = -1;
  std::thread listener_;

  std::mutex setup_mu_;
  std::list<Setup> setups_;
  std::atomic<size_t> live_setups_{0};

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<uint32_t> next_worker_{0};
  int worker_override_ = -1;
  bool splice_ = true;

  std::mutex relay_mu_;  // the connection list
  std::list<Conn*> conns_;
  std::atomic<size_t> live_connections_{0};
  std::atomic<uint64_t> connection_numbers_{0};
  BufferPool pool_;
  PipePool pipes_;
};

}  // namespace vantrell
