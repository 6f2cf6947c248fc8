/*
 * Turns TLS client options into a configuration and dials with it. NewClientWithOptions picks the
 * implementation; NewSTDClient checks the options and fills a Record, from which STDClientConfig
 * builds an SslContext on demand. That context is cached and dropped whenever the record changes,
 * so a change reaches new connections while those already made keep the context they were given.
 * Dialer opens the TCP stream, runs ClientHandshake over it under a time limit, and may dial once
 * more with new ECH keys. The mutex in STDClientConfig covers the record, the cached context and
 * the store's pool, which dials and setters share.
 */
#include "engine/common/tls/config.h"

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/adapter/service_map.h"
#include "engine/common/tls/files.h"
#include "engine/common/tls/splitter.h"
#include "engine/common/tls/utls.h"

namespace corvane::tls {

// Where the two kernel-TLS warnings send the reader.
constexpr std::string_view kKernelTxDoc = "https://corvane.invalid/configuration/shared/tls/#kernel_tx";
constexpr std::string_view kKernelRxDoc = "https://corvane.invalid/configuration/shared/tls/#kernel_rx";

// Gives the version number as TLS encodes it on the wire, so "1.2" becomes 0x0303. The text must
// match exactly: "1" or "TLS1.2" is an error.
Result<uint16_t> ParseTLSVersion(std::string_view text) {
  if (text == "1.0") return uint16_t{0x0301};
  if (text == "1.1") return uint16_t{0x0302};
  if (text == "1.2") return uint16_t{0x0303};
  if (text == "1.3") return uint16_t{0x0304};
  return Errorf("unknown tls version:{}", text);
}

// An empty version text leaves the record's bound as the caller set it. Values are written as they
// are checked, so an error can leave the record half filled; NewSTDClient discards it then.
Error ApplyVersionsAndSuites(Record& record, const std::string& min_version, const std::string& max_version,
                             const std::vector<std::string>& cipher_suites,
                             const std::vector<option::CurvePreference>& curves) {
  if (!min_version.empty()) {
    auto v = ParseTLSVersion(min_version);
    if (!v) return Wrap(v.error(), "parse min_version");
    record.min_version = *v;
  }
  if (!max_version.empty()) {
    auto v = ParseTLSVersion(max_version);
    if (!v) return Wrap(v.error(), "parse max_version");
    record.max_version = *v;
  }
  for (const auto& name : cipher_suites) {
    if (!IsKnownCipherSuite(name)) return Errorf("unknown cipher_suite: {}", name);
    record.cipher_suites.push_back(name);
  }
  using C = option::CurvePreference;
  for (auto c : curves) {
    switch (c) {
      case C::kP256:
        record.curves.push_back("P-256");
        break;
      case C::kP384:
        record.curves.push_back("P-384");
        break;
      case C::kP521:
        record.curves.push_back("P-521");
        break;
      case C::kX25519:
        record.curves.push_back("X25519");
        break;
      case C::kX25519MLKEM768:
        // Neither library here offers it; the other groups stand.
        break;
    }
  }
  return {};
}

// The returned function holds a plain this, so the wrapper must outlive it.
TimeFunc TimeServiceWrapper::GetTimeFunc() {
  // Follows whatever service is set by the time of each call.
  return [this]() -> std::chrono::system_clock::time_point {
    std::shared_ptr<TimeService> up;
    {
      // Only the pointer is copied under the lock. The upstream is called with mu_ free, so it may
      // call back into this wrapper, and the copy keeps it alive if SetUpstream replaces it
      // meanwhile.
      std::lock_guard lock(mu_);
      up = upstream_;
    }
    if (up) {
      // An upstream without a function of its own falls through to the system clock, as no
      // upstream does.
      if (auto f = up->GetTimeFunc()) return f();
    }
    return std::chrono::system_clock::now();
  };
}

void TimeServiceWrapper::SetUpstream(std::shared_ptr<TimeService> service) {
  std::lock_guard lock(mu_);
  upstream_ = std::move(service);
}

std::shared_ptr<TimeService> TimeServiceWrapper::Upstream() const {
  std::lock_guard lock(mu_);
  return upstream_;
}

// Null when the context has no time service. Otherwise the service is asked for its function at
// each call, so a later change inside the service is followed.
TimeFunc TimeFuncFromContext(const ContextPtr& ctx) {
  auto service = adapter::LookupService<TimeService>(ctx);
  if (!service) return nullptr;
  // The function keeps its service alive: a configuration may outlive the lookup.
  return [service]() {
    auto f = service->GetTimeFunc();
    return f ? f() : std::chrono::system_clock::now();
  };
}

// Null both when the context has no certificate store and when the store there does not provide a
// pool.
std::shared_ptr<const RootPool> RootPoolFromContext(const ContextPtr& ctx) {
  auto store = adapter::LookupService<adapter::CertificateStore>(ctx);
  if (auto provider = std::dynamic_pointer_cast<RootPoolProvider>(store)) return provider->Pool();
  return nullptr;
}

// ktls_compatible silences the TX warning alone; RX is warned about whatever its value.
void WarnKernelTLS(const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>& logger, bool kernel_tx,
                   bool kernel_rx, bool ktls_compatible) {
  if (kernel_tx && !ktls_compatible && logger) {
    logger->WarnContext(ctx,
                        "enabling kTLS TX in current scenarios will definitely reduce performance, please "
                        "checkout ",
                        kKernelTxDoc);
  }
  if (kernel_rx && logger) {
    logger->WarnContext(ctx, "enabling kTLS RX will definitely reduce performance, please checkout ",
                        kKernelRxDoc);
  }
}

// Disabled options are a success with a null ConfigPtr, so a caller has to check enabled or the
// pointer before using the result.
Result<ConfigPtr> NewClientWithOptions(const ClientOptions& o) {
  const auto& options = o.options;
  if (!options.enabled) return ConfigPtr();
  WarnKernelTLS(o.context, o.logger, options.kernel_tx, options.kernel_rx, o.ktls_compatible);
  if (options.reality && options.reality->enabled) return Error::New("reality is not included in this build");
  if (options.utls && options.utls->enabled)
    return NewUTLSClient(o.context, o.logger, o.server_address, options);
  return NewSTDClient(o.context, o.logger, o.server_address, options);
}

Result<ConfigPtr> NewSTDClient(const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>&,
                               std::string_view server_address, const option::OutboundTLSOptions& o) {
  // The dialed address stands in for a missing server_name: with none set and address
  // "example.com", that becomes the name to send and verify.
  std::string server_name = o.server_name.empty() ? std::string(server_address) : o.server_name;
  // Without a name there is nothing to match the server's certificate against, so this passes only
  // when verification is off.
  if (server_name.empty() && !o.insecure) return Error::New("missing server_name or insecure=true");

  Record r;
  // Both bounds stay 0 unless the options name a version.
  r.min_version = 0;
  r.max_version = 0;
  r.clock = TimeFuncFromContext(ctx);
  std::shared_ptr<const RootPool> store_pool = RootPoolFromContext(ctx);
  // The store's roots are the default and must go in before the options' own certificate is read,
  // since that one replaces root_pem.
  if (store_pool) {
    r.root_pem = store_pool->pem;
    r.use_system_roots = store_pool->use_system;
  }
  if (!o.disable_sni) r.server_name = server_name;
  // insecure is tested first: with disable_sni set as well, no verify_name is recorded.
  if (o.insecure) {
    r.insecure = true;
  } else if (o.disable_sni) {
    // Nothing names the server on the wire, yet its chain must still be
    // valid for the name we meant.
    r.verify_name = server_name;
  }
  if (!o.certificate_public_key_sha256.empty()) {
    // Only certificates given in these options conflict with pins; roots that came from the store
    // do not.
    if (!o.certificate.empty() || !o.certificate_path.empty()) {
      return Error::New("certificate_public_key_sha256 is conflict with certificate or certificate_path");
    }
    for (const auto& pin : o.certificate_public_key_sha256) r.pinned_public_key_sha256.push_back(pin.bytes);
  }
  r.alpn = o.alpn;
  // An Error tests true when it holds a failure; the empty one that marks success skips this
  // branch.
  if (Error err =
          ApplyVersionsAndSuites(r, o.min_version, o.max_version, o.cipher_suites, o.curve_preferences)) {
    return err;
  }

  auto roots = LinesOrFile(o.certificate, o.certificate_path, "read certificate");
  if (!roots) return roots.error();
  if (!roots->empty()) {
    // Text without a single certificate in it stops here; otherwise it would replace the store's
    // roots with nothing usable.
    if (CountCertificates(*roots) == 0) return Errorf("failed to parse certificate:\n\n{}", *roots);
    r.root_pem = *roots;
    store_pool.reset();  // its own roots: the store's rebuilds do not concern it
  }

  auto cert = LinesOrFile(o.client_certificate, o.client_certificate_path, "read client certificate");
  if (!cert) return cert.error();
  auto key = LinesOrFile(o.client_key, o.client_key_path, "read client key");
  if (!key) return key.error();
  if (!cert->empty() && !key->empty()) {
    // Parsed only as a check: the record keeps the PEM text, not the parsed pair.
    auto pair = ParseKeyPair(*cert, *key);
    if (!pair) return Wrap(pair.error(), "parse client x509 key pair");
    r.certificate_pem = *cert;
    r.key_pem = *key;
  } else if (!cert->empty() || !key->empty()) {
    return Error::New("client certificate and client key must be provided together");
  }

  // r and store_pool are moved away here, so the checks below read o and config instead. A pool
  // that was reset above arrives as null, which keeps Current from swapping the configured roots
  // for the store's.
  auto config = std::make_shared<STDClientConfig>(ctx, std::move(r), o.fragment, o.fragment_fallback_delay,
                                                  o.record_fragment, std::move(store_pool));
  if (o.ech && o.ech->enabled) return Error::New("ech is not included in this build");
  if (o.kernel_tx || o.kernel_rx) return Error::New("kTLS is only supported on Linux");
  // Problems the library finds in the record show now, not at the first dial.
  if (auto built = config->STDConfig(); !built) return built.error();
  return ConfigPtr(config);
}

STDClientConfig::STDClientConfig(ContextPtr ctx, Record record, bool fragment,
                                 std::chrono::nanoseconds fragment_fallback_delay, bool record_fragment,
                                 std::shared_ptr<const RootPool> store_pool)
    : ctx_(std::move(ctx)),
      record_(std::move(record)),
      store_pool_(std::move(store_pool)),
      fragment_(fragment),
      fragment_fallback_delay_(fragment_fallback_delay),
      record_fragment_(record_fragment) {}

// Returns the context for the next handshake, building it on first use or after something cleared
// ssl_. The lock is held throughout, so concurrent callers wait for one build and share its
// result.
Result<std::shared_ptr<const SslContext>> STDClientConfig::Current() {
  // A store that rebuilt its set since: new handshakes verify against the
  // set in force, not the one the configuration was made with.
  std::lock_guard lock(mu_);
  // Pools are compared by pointer, so a new pool object counts as a change even with equal
  // contents. A null store_pool_ skips the lookup, and a lookup that finds nothing keeps the roots
  // already in the record.
  if (auto pool = store_pool_ ? RootPoolFromContext(ctx_) : nullptr; pool && pool != store_pool_) {
    store_pool_ = pool;
    record_.root_pem = pool->pem;
    record_.use_system_roots = pool->use_system;
    ssl_.reset();
  }
  if (!ssl_) {
    auto built = SslContext::NewClient(record_);
    // ssl_ stays null after a failure, so the next call tries to build again.
    if (!built) return built.error();
    ssl_ = *built;
  }
  return ssl_;
}

Result<ConnPtr> STDClientConfig::Client(adapter::StreamPtr conn) {
  auto current = Current();
  if (!current) return current.error();
  std::shared_ptr<const SslContext> ssl = *current;
  // Wrapped before the TLS connection is made, so that its ClientHello is written through the
  // splitter.
  if (record_fragment_)
    conn = WrapClientHelloSplitter(ctx_, std::move(conn), fragment_, fragment_fallback_delay_);
  // The lambda holds its own reference to this context: a setter or a rebuilt store that resets
  // ssl_ later does not disturb the connection.
  return ConnPtr(StdConn::New(std::move(conn), false, [ssl]() { return Result(ssl); }));
}

// ssl_ is not copied: the clone builds its own context at first use, so a new server name on the
// clone leaves this configuration alone.
std::shared_ptr<Config> STDClientConfig::Clone() const {
  std::lock_guard lock(mu_);
  auto clone = std::make_shared<STDClientConfig>(ctx_, record_, fragment_, fragment_fallback_delay_,
                                                 record_fragment_, store_pool_);
  // The clone's mutex is not needed here, as no other thread can see the clone yet.
  clone->ech_config_list_ = ech_config_list_;
  return clone;
}

std::vector<std::string> STDClientConfig::NextProtos() const {
  std::lock_guard lock(mu_);
  return record_.alpn;
}

// Const to callers, yet it may build and cache the context, which is how NewSTDClient brings out
// errors early.
Result<Record> STDClientConfig::STDConfig() const {
  {
    // This scope ends before Current is called, because Current locks mu_ itself.
    std::lock_guard lock(mu_);
    if (ssl_) return record_;
  }
  auto current = const_cast<STDClientConfig*>(this)->Current();
  if (!current) return current.error();
  // Read from the context rather than from record_, which a setter may have changed since Current
  // released the lock.
  return (*current)->record();
}

std::string STDClientConfig::ServerName() const {
  std::lock_guard lock(mu_);
  return record_.server_name;
}

void STDClientConfig::SetNextProtos(std::vector<std::string> protos) {
  std::lock_guard lock(mu_);
  record_.alpn = std::move(protos);
  // The cached context was built with the old list; clearing it makes the next Current build one
  // with the new.
  ssl_.reset();
}

void STDClientConfig::SetServerName(std::string name) {
  std::lock_guard lock(mu_);
  record_.server_name = std::move(name);
  ssl_.reset();
}

std::vector<uint8_t> STDClientConfig::ECHConfigList() const {
  std::lock_guard lock(mu_);
  return ech_config_list_;
}

void STDClientConfig::SetECHConfigList(std::vector<uint8_t> list) {
  std::lock_guard lock(mu_);
  ech_config_list_ = std::move(list);
}

namespace {

// The handshake step the client handshake and the dialer share.
asio::awaitable<Result<ConnPtr>> Handshake(ContextPtr ctx, adapter::StreamPtr conn, ConfigPtr config) {
  // A configuration with a handshake of its own takes the stream over entirely; the steps below
  // serve the others.
  if (auto compat = std::dynamic_pointer_cast<ConfigCompat>(config)) {
    co_return co_await compat->ClientHandshake(std::move(ctx), std::move(conn));
  }
  auto tls_conn = config->Client(std::move(conn));
  if (!tls_conn) co_return tls_conn.error();
  ConnPtr c = *tls_conn;
  Error err = co_await c->HandshakeContext(ctx);
  if (err) co_return err;
  co_return c;
}

}  // namespace

// Bounds the handshake by kHandshakeTimeout on top of whatever limit the caller's context already
// carries.
asio::awaitable<Result<ConnPtr>> ClientHandshake(ContextPtr ctx, adapter::StreamPtr conn, ConfigPtr config) {
  auto [child, cancel] = WithTimeout(std::move(ctx), kHandshakeTimeout);
  auto r = co_await Handshake(child, std::move(conn), std::move(config));
  // Reached on success and failure alike, so the child context ends with the handshake instead of
  // lasting until its time-out.
  cancel(Error());
  co_return r;
}

asio::awaitable<Result<adapter::StreamPtr>> Dialer::DialContext(ContextPtr ctx, std::string network,
                                                                Socksaddr destination) {
  // rfind from position 0 matches only at the start: "tcp" and "tcp4" pass, "udp" does not.
  if (network.rfind("tcp", 0) != 0) co_return Error::New("invalid argument");
  auto r = co_await DialTLSContext(std::move(ctx), std::move(destination));
  if (!r) co_return r.error();
  co_return adapter::StreamPtr(*r);
}

asio::awaitable<Result<ConnPtr>> Dialer::DialTLSContext(ContextPtr ctx, Socksaddr destination) {
  // At most two passes: the second runs with retry_allowed false and returns its result, whatever
  // the error.
  for (bool retry_allowed = true;; retry_allowed = false) {
    auto raw = co_await dialer_->DialContext(ctx, "tcp", destination);
    if (!raw) co_return raw.error();
    // Kept in a local and passed on by copy, so the stream can still be closed after a failed
    // handshake.
    adapter::StreamPtr conn = *raw;
    // A silent server must not hold the dial for ever: the same bound as a
    // client handshake, for the retry too.
    auto r = co_await ClientHandshake(ctx, conn, config_);
    if (r) co_return *r;
    (void)conn->Close();
    // A server that refused our encrypted hello named the keys it takes
    // now: one more dial with them, and later dials keep them.
    auto ech = std::dynamic_pointer_cast<ECHCapableConfig>(config_);
    const auto* rejection = r.error().As<ECHRejectionError>();
    // A second dial needs all four: the first pass, a configuration that accepts ECH keys, a
    // rejection as the error, and at least one key in it. Otherwise the same hello would be sent
    // again.
    if (!retry_allowed || !ech || !rejection || rejection->retry_configs().empty()) co_return r.error();
    ech->SetECHConfigList(rejection->retry_configs());
  }
}

// This dialer works over TCP streams alone, so packet sockets are refused whatever the address.
asio::awaitable<Result<adapter::DatagramSocketPtr>> Dialer::ListenPacket(ContextPtr, Socksaddr) {
  co_return Error::New("invalid argument");
}

std::shared_ptr<Dialer> NewDialer(std::shared_ptr<adapter::Dialer> dialer, ConfigPtr config) {
  return std::make_shared<Dialer>(std::move(dialer), std::move(config));
}

Result<std::shared_ptr<adapter::Dialer>> NewDialerFromOptions(
    const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>& logger,
    std::shared_ptr<adapter::Dialer> dialer, std::string_view server_address,
    const option::OutboundTLSOptions& options) {
  // With TLS off the caller's dialer comes back unwrapped. Returning here also keeps the null
  // configuration that NewClientWithOptions gives for disabled options out of NewDialer.
  if (!options.enabled) return dialer;
  ClientOptions co;
  co.context = ctx;
  co.logger = logger;
  co.server_address = std::string(server_address);
  co.options = options;
  auto config = NewClientWithOptions(co);
  if (!config) return config.error();
  return std::shared_ptr<adapter::Dialer>(NewDialer(std::move(dialer), *config));
}

}  // namespace corvane::tls
