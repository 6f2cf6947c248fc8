/*
 * Runs a WireGuard endpoint over a tunnel interface of the operating system. Endpoint::New checks
 * the options and makes the device object; Start resolves peers where needed, picks the bind,
 * brings up the interface, then configures and raises the driver. Dials go to the tunnel device,
 * which hands them to the dialer created for its interface name. After Start, mu_ guards the
 * driver and bind pointers, which Close, Pause and Lookup may reach at the same time.
 */
#include "engine/transport/wireguard/endpoint.h"

#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/pause/pause.h"
#include "engine/transport/wireguard/client_bind.h"
#include "platform/tun.h"

namespace corvane::transport::wireguard {
namespace {

namespace asio = boost::asio;
namespace wg = tarvo::wireguard;

const Error& InvalidArgument() {
  static const Error err = Error::New("invalid argument");
  return err;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Name, addresses and dialer are settled on construction; the interface itself exists only after
// Start. Until then Tun() returns null.
class SystemDevice final : public Device {
 public:
  explicit SystemDevice(DeviceOptions options) : options_(std::move(options)) {
    // Must come before create_dialer below, which needs the final name.
    if (options_.name.empty()) options_.name = FreeInterfaceName();
    for (const auto& p : options_.address) {
      // The first address of each family becomes the reported one; Start still gives all of them
      // to the interface.
      if (p.addr.Is4() && !inet4_.IsValid()) inet4_ = p.addr;
      if (!p.addr.Is4() && !inet6_.IsValid()) inet6_ = p.addr;
    }
    if (options_.create_dialer) dialer_ = options_.create_dialer(options_.name);
  }
  ~SystemDevice() override { Close(); }

  Error Start() override {
    tarvo::platform::TunConfig c;
    c.name = options_.name;
    c.mtu = options_.mtu;
    for (const auto& p : options_.address) (p.addr.Is4() ? c.inet4_address : c.inet6_address).push_back(p);
    auto created = tarvo::platform::TunDevice::Create(c);
    if (!created.ok()) return created.error();
    if (Error err = created.value()->Start()) {
      // The adapter is not in adapter_ yet, so Close() would not reach it and it has to be closed
      // here.
      created.value()->Close();
      return err;
    }
    if (options_.logger) options_.logger->Info("started at ", options_.name);
    adapter_ = std::move(created.value());
    tun_ = std::make_unique<wg::FdTun>(adapter_->fd());
    return {};
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    // The destructor calls Close again after an explicit one; the flag turns the repeat into a
    // success without effect.
    if (closed_) return {};
    closed_ = true;
    // tun_ works on the adapter's descriptor, so it is closed first.
    if (tun_) tun_->Close();
    return adapter_ ? adapter_->Close() : Error();
  }

  wg::Tun* Tun() override { return tun_.get(); }
  IPAddr Inet4Address() const override { return inet4_; }
  IPAddr Inet6Address() const override { return inet6_; }
  uint32_t MTU() const override { return options_.mtu; }

  asio::awaitable<Result<StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                 Socksaddr destination) override {
    if (!dialer_) co_return Error::New("missing dialer");
    co_return co_await dialer_->DialContext(std::move(ctx), std::move(network), std::move(destination));
  }
  asio::awaitable<Result<DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    if (!dialer_) co_return Error::New("missing dialer");
    co_return co_await dialer_->ListenPacket(std::move(ctx), std::move(destination));
  }

 private:
  DeviceOptions options_;
  Dialer dialer_;
  IPAddr inet4_;
  IPAddr inet6_;
  // Declared before tun_, so that tun_ is destroyed while the adapter still exists.
  std::unique_ptr<tarvo::platform::TunDevice> adapter_;
  std::unique_ptr<wg::FdTun> tun_;
  std::mutex mu_;
  bool closed_ = false;
};

// The default dialer at the end of the wrapping chain, or none when the
// chain ends at a detour outbound.
std::shared_ptr<dialer::DefaultDialer> DefaultDialerOf(Dialer d) {
  // The bound ends the walk even if wrappers lead back to each other. A default dialer is found up
  // to the 16th link.
  for (int depth = 0; d && depth < 16; ++depth) {
    if (auto def = std::dynamic_pointer_cast<dialer::DefaultDialer>(d)) return def;
    auto* up = dynamic_cast<dialer::WithUpstream*>(d.get());
    if (up == nullptr) return nullptr;
    d = up->Upstream();
  }
  return nullptr;
}

}  // namespace

std::string FreeInterfaceName(const std::vector<std::string>* names) {
  std::vector<std::string> listed;
  if (names == nullptr) {
    struct if_nameindex* all = if_nameindex();
    if (all == nullptr) return "wg";
    // The array ends with an entry of index 0 and a null name. The names are copied because the
    // array is freed before they are read.
    for (auto* p = all; p->if_index != 0 && p->if_name != nullptr; ++p) listed.emplace_back(p->if_name);
    if_freenameindex(all);
    names = &listed;
  }
  int next = 0;
  for (const auto& n : *names) {
    if (n.size() <= 2 || n.compare(0, 2, "wg") != 0) continue;
    // The 16-bit type makes from_chars report anything above 32767 as out of range, and the
    // pointer check refuses a tail as in "wg1a". "wg-1" does parse, but -1 + 1 = 0 raises nothing.
    // The sum is an int, so wg32767 leads to wg32768 without overflow.
    int16_t v = 0;
    auto r = std::from_chars(n.data() + 2, n.data() + n.size(), v, 10);
    if (r.ec != std::errc() || r.ptr != n.data() + n.size()) continue;
    next = std::max(next, v + 1);
  }
  return "wg" + std::to_string(next);
}

Result<std::unique_ptr<Device>> NewSystemDevice(const DeviceOptions& options) {
  return std::unique_ptr<Device>(new SystemDevice(options));
}

Result<std::unique_ptr<Device>> NewDevice(const DeviceOptions& options) {
  if (options.system) return NewSystemDevice(options);
  // The user-space stack device needs active opens from the TUN stack.
  return Error::New("the user-space stack device is not available yet: set \"system\"");
}

// Bad keys or peers are refused before any device is made. No interface is created here; that is
// left to Start.
Result<std::unique_ptr<Endpoint>> Endpoint::New(EndpointOptions options) {
  auto prepared = Prepare(options.private_key, options.listen_port, options.peers);
  if (!prepared.ok()) return prepared.error();
  std::unique_ptr<Endpoint> ep(new Endpoint());
  ep->config_ = std::move(prepared.value());
  // Written back into options before the copy into d, so that the device and mtu() report the same
  // value.
  if (options.mtu == 0) options.mtu = 1408;
  DeviceOptions d;
  d.context = options.context;
  d.logger = options.logger;
  d.system = options.system;
  d.udp_timeout = options.udp_timeout;
  d.icmp_timeout = options.icmp_timeout;
  d.create_dialer = options.create_dialer;
  d.name = options.name;
  d.mtu = options.mtu;
  d.address = options.address;
  d.allowed_address = ep->config_.allowed_address;
  auto device = NewDevice(d);
  if (!device.ok()) return tarvo::Wrap(device.error(), "create WireGuard device");
  ep->tun_device_ = std::move(device.value());
  // Moved last, since the device options above are copied from it.
  ep->options_ = std::move(options);
  return ep;
}

Endpoint::~Endpoint() { Close(); }

// Without unresolved domains, Start(false) does the work and Start(true) returns at once. With
// one, Start(false) returns and Start(true) resolves it and goes on. Each return below is
// therefore a success that leaves the work to the other call.
Error Endpoint::Start(bool resolve) {
  if (NeedsResolve(config_.peers)) {
    if (!resolve) return {};
    if (!options_.resolve_peer) return Error::New("missing resolver for peer endpoints");
    // Fills in the endpoints in place, so that ChooseBind and ConfigText below see the resolved
    // addresses.
    if (Error err = ResolvePeers(&config_.peers, options_.resolve_peer)) return err;
  } else if (resolve) {
    return {};
  }

  auto def = DefaultDialerOf(options_.dialer);
  BindChoice choice = ChooseBind(config_.peers, def != nullptr);
  std::unique_ptr<wg::Bind> bind;
  if (choice.standard) {
    // def is used without a check, which relies on ChooseBind choosing the standard bind only when
    // told that a default dialer was reached.
    dialer::Control control = def->WireGuardControl();
    bind = std::make_unique<wg::StdBind>(
        [control](int fd) -> Error { return control ? control("udp", "", fd) : Error(); });
  } else {
    bind = std::make_unique<ClientBind>(options_.context, options_.logger, options_.dialer, choice.connected,
                                        choice.connect_addr, choice.reserved);
  }
  for (const auto& [ep, reserved] : choice.per_endpoint) bind->SetReservedForEndpoint(ep, reserved);

  // Has to precede Tun() below, which is null until the device has started.
  if (Error err = tun_device_->Start()) return err;
  auto logger = options_.logger;
  wg::Driver::Options d;
  d.tun = tun_device_->Tun();
  // The driver gets a bare pointer, so the bind must outlive it. Declaring the bind first ensures
  // this on the early returns too.
  d.bind = bind.get();
  d.mtu = tun_device_->MTU();
  if (logger) {
    d.debug = [logger](std::string_view line) { logger->Debug(Lower(line)); };
    d.error = [logger](std::string_view line) { logger->Error(Lower(line)); };
  }
  auto driver = std::make_unique<wg::Driver>(d);
  last_config_ = ConfigText(config_);
  if (Error err = driver->IpcSet(last_config_)) {
    driver->Close();
    return tarvo::Wrap(err, "setup wireguard");
  }
  if (Error err = driver->Up()) {
    driver->Close();
    return tarvo::Wrap(err, "setup wireguard");
  }
  {
    // Published only once the driver is configured and up, so Pause and Lookup never meet a
    // half-prepared one.
    std::lock_guard lock(mu_);
    bind_ = std::move(bind);
    device_ = std::move(driver);
  }
  if ((pause_ = adapter::LookupService<pause::Manager>(options_.context))) {
    // The callback holds a bare this, so Close must unregister it before the endpoint goes away.
    // Registering after device_ is set lets the first event find the driver.
    pause_callback_ = pause_->RegisterCallback([this](pause::Event e) {
      if (e == pause::Event::kDevicePaused || e == pause::Event::kNetworkPause) Pause(true);
      if (e == pause::Event::kDeviceWake || e == pause::Event::kNetworkWake) Pause(false);
    });
  }
  return {};
}

// Can be repeated, as the destructor does: a zero callback id and null pointers skip the steps
// already taken. Unregistering comes first. The pointers are moved out under the lock but closed
// outside it, so Pause and Lookup find null instead of waiting for the driver to close. The driver
// goes before the bind it points to.
Error Endpoint::Close() {
  if (pause_ && pause_callback_ != 0) pause_->Unregister(pause_callback_);
  pause_callback_ = 0;
  std::unique_ptr<wg::Driver> driver;
  std::unique_ptr<wg::Bind> bind;
  {
    std::lock_guard lock(mu_);
    driver = std::move(device_);
    bind = std::move(bind_);
  }
  if (driver) driver->Close();
  // The bind through a detour and the detour's dialer lead back to the
  // engine's outbound manager, which still names this endpoint.
  driver.reset();
  bind.reset();
  options_.dialer.reset();
  if (tun_device_) tun_device_->Close();
  return {};
}

// Does nothing before Start has finished or after Close. The lock is held through Down and Up, so
// Close cannot take the driver away in between. A failed wake can only be logged, as there is no
// caller to return it to.
void Endpoint::Pause(bool paused) {
  std::lock_guard lock(mu_);
  if (!device_) return;
  if (paused) {
    device_->Down();
  } else if (Error err = device_->Up(); err && options_.logger) {
    options_.logger->Error("wake wireguard device: ", err.Text());
  }
}

asio::awaitable<Result<StreamPtr>> Endpoint::DialContext(ContextPtr ctx, std::string network,
                                                         Socksaddr destination) {
  // Domains are refused, not resolved: the caller must bring an address.
  if (!destination.IsIP()) co_return tarvo::Wrap(InvalidArgument(), "invalid non-IP destination");
  co_return co_await tun_device_->DialContext(std::move(ctx), std::move(network), std::move(destination));
}

asio::awaitable<Result<DatagramSocketPtr>> Endpoint::ListenPacket(ContextPtr ctx, Socksaddr destination) {
  if (!destination.IsIP()) co_return tarvo::Wrap(InvalidArgument(), "invalid non-IP destination");
  co_return co_await tun_device_->ListenPacket(std::move(ctx), std::move(destination));
}

// Empty when the driver is not running, the address is invalid or no peer's allowed IPs cover it.
std::optional<std::string> Endpoint::Lookup(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  if (!device_ || !ip.IsValid()) return std::nullopt;
  auto key = device_->Lookup(ip);
  if (!key) return std::nullopt;
  return tarvo::wireguard::HexKey(*key);
}

}  // namespace corvane::transport::wireguard
