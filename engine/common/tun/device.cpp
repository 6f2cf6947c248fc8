// The adapter over the platform's TUN device: reads wait on the descriptor
// through the engine's reactor, writes go straight to it.

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/strand.h"
#include "base/sys_error.h"
#include "engine/common/tun/tun.h"
#include "platform/dns_servers.h"
#include "platform/tun.h"

namespace corvane::tun {
namespace {

// The device hands the stack what the system routes to it through a queue of
// packets, 500 long by default. Every flow the system sends into it may fill
// it at once (the device releases each packet from its socket's accounting as
// it queues it, so no sender holds back for it): with many flows, or a few
// bursting after the stack opened their windows, the default overflowed and
// each overflow cost a flow a retransmission. Sized by bytes, so a large MTU
// does not pin much more memory than a small one; and no deeper than a common
// tunnel ring (8 MiB): a game's packet queued behind a bulk flow's waits for
// everything ahead of it (8 MiB is some 70 ms at 1 Gbit/s, 32 MiB would be 270).
constexpr uint32_t kQueueBytes = 8u << 20;
constexpr uint32_t kMinQueuePackets = 500;
constexpr uint32_t kMaxQueuePackets = 30000;
// Past that, the queue grows with the flows: it must hold a burst from every
// flow at once, or each overflow costs a flow a resend. A system sender's
// first flight is ten segments (its initial window), and the next, after one
// acknowledgement in slow start, up to twice that: a thousand flows starting
// together overflowed eight packets a flow.
constexpr uint32_t kBurstPacketsPerFlow = 20;
// A slot costs a pointer; the packets in the slots are what costs, and that
// is bytes (the system no longer counts them against their senders). So the
// growth stops at a size in bytes of full-sized packets: at a large MTU fewer
// of them fit.
constexpr uint64_t kMaxFlowQueueBytes = 256ull << 20;
// Room for this many flows from the start: while the system changes the
// queue's length it takes the device's queue away for a moment, and drops
// what is sent meanwhile, so growing it as the flows arrive costs them
// resends. A thousand flows' room takes 160 KB of slots at MTU 1190 (and a
// queueing discipline that sizes its own bands by it three times that).
constexpr size_t kFlowsAtStart = 1024;

uint32_t QueuePackets(uint32_t mtu) {
  return std::clamp(kQueueBytes / std::max<uint32_t>(mtu, 1), kMinQueuePackets, kMaxQueuePackets);
}

}  // namespace

uint32_t FlowQueuePackets(size_t flows, uint32_t mtu) {
  const uint64_t most = std::max<uint64_t>(kMaxFlowQueueBytes / std::max<uint32_t>(mtu, 1), QueuePackets(mtu));
  return static_cast<uint32_t>(std::clamp<uint64_t>(uint64_t(flows) * kBurstPacketsPerFlow, QueuePackets(mtu), most));
}

namespace {

// Reads and writes use the adapter's descriptors on any thread while Close
// may run on another. A number closed under a read or a write may be taken at
// once by the next file the process opens, which would then be read from or
// get the adapter's packets. So every system call on them holds a use: Close
// refuses new uses and waits out those under way, which are short (the
// descriptors never block).
class DescriptorUses {
 public:
  // False once Close began: the descriptors are not to be touched.
  bool Enter() {
    if (count_.fetch_add(1, std::memory_order_acquire) & kClosing) {
      Leave();
      return false;
    }
    return true;
  }
  void Leave() { count_.fetch_sub(1, std::memory_order_release); }
  void Close() {
    count_.fetch_or(kClosing, std::memory_order_acq_rel);
    while ((count_.load(std::memory_order_acquire) & ~kClosing) != 0) std::this_thread::yield();
  }

 private:
  static constexpr uint32_t kClosing = 1u << 31;
  std::atomic<uint32_t> count_{0};
};

Error SetQueueLength(const std::string& name, uint32_t packets) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return tarvo::SysError("socket", errno);
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  req.ifr_qlen = static_cast<int>(packets);
  const int rc = ::ioctl(s, SIOCSIFTXQLEN, &req);
  const int saved = errno;
  ::close(s);
  if (rc != 0) return tarvo::SysError("set queue length of " + name, saved);
  return {};
}

Result<uint32_t> QueueLength(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return tarvo::SysError("socket", errno);
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int rc = ::ioctl(s, SIOCGIFTXQLEN, &req);
  const int saved = errno;
  ::close(s);
  if (rc != 0) return tarvo::SysError("get queue length of " + name, saved);
  return static_cast<uint32_t>(req.ifr_qlen);
}

class PlatformTun final : public Tun {
 public:
  PlatformTun(std::unique_ptr<tarvo::platform::TunDevice> dev, asio::any_io_executor executor, Options options)
      : dev_(std::move(dev)), fd_(dev_->fd()), waiter_(tarvo::MakeStrand(executor)), options_(std::move(options)) {
    // A duplicate for the reactor, so the device's own descriptor, whose close
    // removes the adapter, stays with the device.
    read_fd_ = ::dup(fd_);
    if (read_fd_ >= 0) waiter_.assign(read_fd_);
  }
  ~PlatformTun() override { Close(); }

  uint32_t MTU() const override { return dev_->mtu(); }
  std::string Name() const override { return dev_->name(); }

  Error Start() override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("tun device closed");
    if (Error err = dev_->Start()) return err;
    if (options_.auto_route) ConfigureDNS();
    return {};
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    uses_.Close();
    // No wait can start now; one under way ends with "operation aborted".
    boost::system::error_code ec;
    waiter_.close(ec);
    return dev_->Close();
  }

  void CloseEndpoint() override { Close(); }

  void ExpectFlows(size_t flows) override {
    const uint32_t want = FlowQueuePackets(flows, dev_->mtu());
    uint32_t have = queue_packets_.load();
    while (want > have) {
      if (queue_packets_.compare_exchange_weak(have, want)) {
        // A queue made longer from outside (by the system's administrator,
        // say) stays as it is: shortened it would overflow sooner, and the
        // change itself drops what is sent while the system makes it.
        if (auto current = QueueLength(dev_->name()); current && *current >= want) {
          uint32_t seen = want;
          while (*current > seen && !queue_packets_.compare_exchange_weak(seen, *current)) {
          }
          return;
        }
        // A short queue only costs speed: the adapter works without.
        if (Error err = SetQueueLength(dev_->name(), want); err && options_.logger) options_.logger->Warn(err);
        return;
      }
    }
  }

  asio::awaitable<Error> ReadPackets(std::span<uint8_t> buf, size_t max, const Deliver& deliver) override {
    // Packets are usually waiting already: what the stack did with the last
    // batch (acknowledgements, windows opened) had the system's senders send
    // more, often within the very write. They are read at once; the reactor
    // is asked only when none waits, or after a run of batches read at once,
    // so the rest of the caller's strand gets its turn. A wait through the
    // reactor costs a re-registration of the descriptor and, with more than
    // one thread on the context, a wake-up of another thread. When the last
    // batch found the device empty and nothing was written to it since, no
    // sender has had cause to send (a datagram flow's answer comes by another
    // socket): a read now would find nothing but cost its time.
    //
    // Sparse traffic, a game's datagrams, brings one packet per wake-up: when
    // the last batch read one and then found the device empty, the packet a
    // wake-up brings is taken as the whole batch, and the reactor, asked next,
    // tells whether more came, in place of a read that would mostly find
    // none. The batch after reads on until empty again, so a burst (a stream's
    // packets) ends the guess at once.
    const bool was_sparse = sparse_;
    sparse_ = false;
    bool waited = false;
    size_t limit = max;
    if (reads_in_place_ >= kReadsInPlace ||
        (drained_ && writes_.load(std::memory_order_relaxed) == writes_at_drain_)) {
      if (Error err = co_await WaitReadable()) co_return err;
      waited = true;
      if (was_sparse) limit = 1;
    }
    drained_ = false;
    const size_t header = dev_->vnet_header();
    size_t got = 0;
    while (got < limit) {
      if (!uses_.Enter()) co_return adapter::ErrClosed();
      ssize_t n = ::read(read_fd_, buf.data(), buf.size());
      const int read_errno = errno;
      uses_.Leave();
      if (n < 0) {
        if (read_errno == EAGAIN && got == 0 && !waited) {
          if (Error err = co_await WaitReadable()) co_return err;
          waited = true;
          if (was_sparse) limit = 1;
          continue;
        }
        if (read_errno == EAGAIN) {
          MarkDrained();
          sparse_ = got <= 1;
          break;
        }
        if (read_errno == EINTR) break;
        if (read_errno == EBADF) co_return adapter::ErrClosed();  // no duplicate for the reactor
        co_return tarvo::SysError("read tun", read_errno);
      }
      ++got;
      if (static_cast<size_t>(n) < header) continue;
      Offload offload;
      if (header != 0) {
        tarvo::platform::TunPacketHeader h;
        std::memcpy(&h, buf.data(), sizeof(h));
        offload.checksum = (h.flags & (h.kNeedsChecksum | h.kDataValid)) != 0;
      }
      deliver(buf.subspan(header, static_cast<size_t>(n) - header), offload);
    }
    if (limit < max && got == limit) MarkDrained();
    if (!waited) ++reads_in_place_;
    co_return Error();
  }

  Error WritePacket(std::span<const uint8_t> packet) override { return Write(packet, {}); }

  bool Offloads() const override { return dev_->offloads(); }

  Error WriteOffloaded(std::span<const uint8_t> packet, const Offload& offload) override {
    if (!dev_->offloads()) return Error::New("tun device without offloads");
    tarvo::platform::TunPacketHeader h;
    if (offload.checksum) {
      h.flags = h.kNeedsChecksum;
      h.checksum_start = offload.transport_offset;
      h.checksum_offset = 16;  // TCP's checksum field
    }
    if (offload.segment_size != 0) {
      const bool v4 = !packet.empty() && (packet[0] >> 4) == 4;
      h.gso_type = v4 ? h.kGsoTCPv4 : h.kGsoTCPv6;
      h.gso_size = offload.segment_size;
      h.header_length = offload.header_length;
    }
    return Write(packet, h);
  }

 private:
  static constexpr int kReadsInPlace = 16;

  void MarkDrained() {
    drained_ = true;
    writes_at_drain_ = writes_.load(std::memory_order_relaxed);
  }

  asio::awaitable<Error> WaitReadable() {
    reads_in_place_ = 0;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // The wait starts under a use, so Close never closes the waiter while a
    // wait is being set up on it, and none starts after.
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          if (!uses_.Enter()) {
            asio::post(waiter_.get_executor(), [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code(asio::error::operation_aborted));
            });
            return;
          }
          waiter_.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
          uses_.Leave();
        },
        token);
    if (ec) co_return adapter::ErrClosed();
    co_return Error();
  }

  Error Write(std::span<const uint8_t> packet, const tarvo::platform::TunPacketHeader& h) {
    if (!uses_.Enter()) return adapter::ErrClosed();
    ssize_t n;
    if (dev_->vnet_header() == 0) {
      n = ::write(fd_, packet.data(), packet.size());
    } else {
      iovec parts[2] = {{const_cast<tarvo::platform::TunPacketHeader*>(&h), sizeof(h)},
                        {const_cast<uint8_t*>(packet.data()), packet.size()}};
      n = ::writev(fd_, parts, 2);
    }
    const int write_errno = errno;
    uses_.Leave();
    writes_.fetch_add(1, std::memory_order_relaxed);
    if (n < 0) return tarvo::SysError("write tun", write_errno);
    return {};
  }

  // With its routes the adapter takes the system's traffic: answers cached
  // from before are dropped, and unless the system's DNS is to stay, names
  // are asked of the address after the adapter's own, inside the tunnel.
  void ConfigureDNS() {
    // Without a system resolver there is no cache to flush.
    tarvo::platform::FlushSystemDnsCache();
    if (options_.disable_dns_hijack) return;
    IPAddr server = DNSAddress();
    if (!server.IsValid()) return;
    if (Error err = tarvo::platform::SetLinkDnsServers(dev_->index(), {server})) {
      if (options_.logger) options_.logger->Warn("set DNS server of ", dev_->name(), ": ", err);
    }
  }

  IPAddr DNSAddress() const {
    const std::vector<Prefix>& list =
        !options_.inet4_address.empty() ? options_.inet4_address : options_.inet6_address;
    if (list.empty()) return {};
    IPAddr a = list.front().addr;
    if (a.Is4()) {
      auto b = a.As4();
      for (int i = 3; i >= 0 && ++b[i] == 0; --i) {
      }
      return IPAddr::From4(b);
    }
    auto b = a.As16();
    for (int i = 15; i >= 0 && ++b[i] == 0; --i) {
    }
    return IPAddr::From16(b);
  }

  std::unique_ptr<tarvo::platform::TunDevice> dev_;
  int fd_;
  int read_fd_ = -1;  // the reactor's duplicate
  asio::posix::stream_descriptor waiter_;
  Options options_;
  std::atomic<uint32_t> queue_packets_{FlowQueuePackets(kFlowsAtStart, dev_->mtu())};
  std::mutex mu_;
  bool closed_ = false;
  DescriptorUses uses_;
  int reads_in_place_ = 0;  // batches read without waiting, in a row
  // Whether the next batch asks the reactor first: the last one found the
  // device empty, or took a sparse wake-up's one packet; and the count of
  // writes then.
  bool drained_ = false;
  uint64_t writes_at_drain_ = 0;
  bool sparse_ = false;  // the last batch read one packet at most, then found none
  std::atomic<uint64_t> writes_{0};
};

}  // namespace

Result<std::shared_ptr<Tun>> New(const Options& options, asio::any_io_executor executor) {
  tarvo::platform::TunConfig c;
  c.name = options.name;
  c.mtu = options.mtu;
  c.inet4_address = options.inet4_address;
  c.inet6_address = options.inet6_address;
  c.auto_route = options.auto_route;
  c.inet4_route_address = options.inet4_route_address;
  c.inet6_route_address = options.inet6_route_address;
  c.inet4_route_exclude_address = options.inet4_route_exclude_address;
  c.inet6_route_exclude_address = options.inet6_route_exclude_address;
  c.strict_route = options.auto_route && options.strict_route;
  c.strict_route_mark = options.auto_redirect_output_mark;
  c.offload = options.offload;
  auto dev = tarvo::platform::TunDevice::Create(c);
  if (!dev) return dev.error();
  // A short queue only costs speed: the adapter works without it.
  if (Error err = SetQueueLength((*dev)->name(), FlowQueuePackets(kFlowsAtStart, (*dev)->mtu()))) {
    if (options.logger) options.logger->Warn(err);
  }
  return std::shared_ptr<Tun>(std::make_shared<PlatformTun>(std::move(*dev), std::move(executor), options));
}

std::string CalculateInterfaceName() { return tarvo::platform::DefaultTunName(); }

Result<uint64_t> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return tarvo::SysError("get descriptor limit", errno);
  if (limit.rlim_cur >= limit.rlim_max) return static_cast<uint64_t>(limit.rlim_cur);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return tarvo::SysError("raise descriptor limit", errno);
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace corvane::tun
