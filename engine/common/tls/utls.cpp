/*
 * Drives a TLS client that does no I/O of its own over an asynchronous stream, and builds the
 * configuration that gives its ClientHello a browser's shape. NewUTLSClient turns options into a
 * Settings record; UTLSClientConfig::Client copies that record under a mutex and gives the copy to
 * a new UTLSConn. Inside the connection, received bytes pass from raw_ through Fill into client_
 * and on to the reader by way of app_, while output leaves client_ through Flush and the writes_
 * queue. Read and Write run the handshake themselves if nobody has done so yet. Coroutines that
 * wait for one another share the change_ timer.
 */
#include "engine/common/tls/utls.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "engine/adapter/socket_conn.h"
#include "engine/common/tls/files.h"
#include "engine/common/tls/splitter.h"
#include "tls13/presets.h"

namespace corvane::tls {

namespace tls13 = tarvo::tls13;

namespace {

// The version strings are part of the identity that FingerprintID returns; HelloForID looks at the
// client name alone.
const ClientHelloID kChrome{"Chrome", "133"};
const ClientHelloID kFirefox{"Firefox", "120"};
const ClientHelloID kEdge{"Edge", "85"};
const ClientHelloID kSafari{"Safari", "16.0"};
const ClientHelloID k360{"360Browser", "7.5"};
const ClientHelloID kQQ{"QQBrowser", "11.1"};
const ClientHelloID kIOS{"iOS", "14"};
const ClientHelloID kAndroid{"Android", "11"};
const ClientHelloID kRandomized{"Randomized", "0"};

// Fixed for the process: a client that looked like Safari on one dial and
// Firefox on the next would stand out more than either.
const ClientHelloID& RandomFingerprint() {
  // The lambda runs on the first call, and C++ makes concurrent first callers wait for its result,
  // so they all get the same identity.
  static const ClientHelloID id = [] {
    const std::array<ClientHelloID, 5> ids = {kChrome, kFirefox, kEdge, kSafari, kIOS};
    std::random_device rd;
    // The value drawn is unsigned, so the remainder is an index from 0 to 4: a draw of 13 gives 3,
    // Safari.
    return ids[rd() % ids.size()];
  }();
  return id;
}

// A stream read takes a few whole records at a time.
constexpr size_t kRecordsPerRead = 4 * (16 * 1024 + 512);

// Pairs a suite's configured name with its number on the wire.
struct Tls12Suite {
  std::string_view name;
  uint16_t code;
};
// The ChaCha20 suites are listed under two spellings each, with and without the _SHA256 ending,
// that share a code: both names of the RSA one give 0xcca8.
constexpr Tls12Suite kTls12Suites[] = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xcca8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xcca9},
};

// Adds certificates to a new store until a read yields none. Empty text therefore gives an empty
// store, not a null pointer, and callers that need at least one certificate must count them first.
std::shared_ptr<X509_STORE> StoreFromPem(const std::string& pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  // The BIO reads the string in place without copying it, so pem has to stay unchanged until the
  // loop is over.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), x);
    // The store holds a reference of its own, so the one the reader returned is released here.
    X509_free(x);
  }
  BIO_free(bio);
  return store;
}

// A store's set as roots; null for the system's alone.
std::shared_ptr<X509_STORE> RootsOf(const RootPool& pool) {
  // With use_system set and PEM present, the result holds both kinds of roots. With use_system off
  // and no PEM it is an empty store rather than null, so it cannot be mistaken for the system's
  // roots.
  if (pool.use_system && pool.pem.empty()) return nullptr;
  auto store = StoreFromPem(pool.pem);
  if (pool.use_system) X509_STORE_set_default_paths(store.get());
  return store;
}

// Builds each string from a pair of iterators, so zero bytes inside a DER certificate survive.
std::vector<std::string> AsStrings(const std::vector<std::vector<uint8_t>>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& b : v) out.emplace_back(b.begin(), b.end());
  return out;
}

}  // namespace

Result<ClientHelloID> FingerprintID(std::string_view name) {
  // An empty name counts as Chrome; NewUTLSClient passes one when the options have no utls block.
  // The psk, shuffle and pq names share the same identity.
  if (name.empty() || name == "chrome" || name == "chrome_psk" || name == "chrome_psk_shuffle" ||
      name == "chrome_padding_psk_shuffle" || name == "chrome_pq" || name == "chrome_pq_psk") {
    return kChrome;
  }
  if (name == "firefox") return kFirefox;
  if (name == "edge") return kEdge;
  if (name == "safari") return kSafari;
  if (name == "360") return k360;
  if (name == "qq") return kQQ;
  if (name == "ios") return kIOS;
  if (name == "android") return kAndroid;
  // "random" resolves to one of five browser identities, whereas "randomized" below is an identity
  // of its own.
  if (name == "random") return RandomFingerprint();
  if (name == "randomized") return kRandomized;
  return Errorf("unknown uTLS fingerprint: {}", name);
}

tls13::HelloSpec HelloForID(const ClientHelloID& id) {
  if (id.client == kFirefox.client) return tls13::FirefoxHello();
  // Edge, 360 and QQ are Chromium underneath. Safari, iOS, OkHttp and the
  // randomized hello have no captured shape of their own yet and go out as
  // Chrome's, whose shuffled extensions already vary per connection.
  return tls13::ChromeHello();
}

// The connection.

std::shared_ptr<UTLSConn> UTLSConn::New(adapter::StreamPtr raw, tls13::ClientConfig config,
                                        std::string server_name) {
  // The constructor is private and out of reach for std::make_shared, hence the plain new. A
  // shared_ptr must own the object because its coroutines call shared_from_this().
  return std::shared_ptr<UTLSConn>(new UTLSConn(std::move(raw), std::move(config), std::move(server_name)));
}

// The timer is set to the farthest time point, so a wait on it ends by a cancel and not by expiry.
// raw_ is declared ahead of change_ and must stay so, as the timer takes its executor from it.
UTLSConn::UTLSConn(adapter::StreamPtr raw, tls13::ClientConfig config, std::string server_name)
    : raw_(std::move(raw)),
      client_(std::move(config)),
      server_name_(std::move(server_name)),
      change_(raw_->GetExecutor(), asio::steady_timer::time_point::max()) {}

// Suspends until Notify() is called or the waiting coroutine is itself cancelled. A wake-up tells
// that something changed but not what, so callers have to check their condition again.
asio::awaitable<Error> UTLSConn::WaitChange() {
  auto [ec] = co_await change_.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // a wake-up is a cancel; a real cancellation shows in the state
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return adapter::ErrOperationCanceled();
  co_return Error();
}

asio::awaitable<Error> UTLSConn::Flush() {
  // Nothing suspends between taking the output and queueing it. TLS numbers its records
  // implicitly, so they must enter the queue in the order the client made them.
  writes_.Push(client_.TakeOutput());
  // Waiting writers use the same timer as callers waiting for the handshake, so a wake-up meant
  // for one group reaches the other too.
  auto wait = [this] { return WaitChange(); };
  auto wake = [this] { Notify(); };
  co_return co_await writes_.Flush(*raw_, wait, wake);
}

// Follows record boundaries in the ciphertext without decrypting it: five header bytes, then a
// body of the length they give. It has to see the received bytes complete and in order, or Fill
// and Buffered would work from wrong boundaries. Example: 8 bytes starting 17 03 03 00 0a announce
// a body of 10; the 3 bytes behind the header leave record_body_left_ at 7 and record_body_have_
// at 3.
void UTLSConn::Track(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (record_body_left_ > 0) {
      const size_t n = std::min(record_body_left_, bytes.size());
      record_body_left_ -= n;
      record_body_have_ += n;
      bytes = bytes.subspan(n);
      continue;
    }
    record_header_[record_header_have_++] = bytes[0];
    bytes = bytes.subspan(1);
    if (record_header_have_ == sizeof(record_header_)) {
      // The length is big-endian: bytes 01 and 02 give 258. A length of zero leaves nothing to
      // skip, and the next byte starts a new header.
      record_body_left_ = static_cast<size_t>(record_header_[3] << 8 | record_header_[4]);
      record_body_have_ = 0;
      record_header_have_ = 0;
    }
  }
}

// Decrypted bytes not yet read plus the part of an unfinished record already taken off the stream.
// With 10 bytes in app_, app_off_ at 4 and a record of which the header and 3 body bytes are in,
// that is 6 + 5 + 3 = 14.
size_t UTLSConn::Buffered() const {
  size_t partial = record_body_left_ > 0 ? sizeof(record_header_) + record_body_have_ : record_header_have_;
  return app_.size() - app_off_ + partial;
}

// Performs one stream read, feeds the client and collects the plaintext. The end of the stream is
// returned as success with read_eof_ set, because Handshake and Read each judge it by what the
// client has reached.
asio::awaitable<Error> UTLSConn::Fill() {
  // Allocated by the first call and reused afterwards: 4 * (16384 + 512) = 67584 bytes.
  if (in_buf_.empty()) in_buf_.resize(kRecordsPerRead);
  std::span<uint8_t> into(in_buf_);
  if (exact_records_) {
    // Nothing past the record in hand: what follows may not be TLS.
    const size_t want =
        record_body_left_ > 0 ? record_body_left_ : sizeof(record_header_) - record_header_have_;
    // A record with a 20-byte body thus takes a read of 5 and a read of 20, or more if the stream
    // delivers less. A body larger than the buffer is taken in buffer-sized pieces.
    into = into.first(std::min(want, into.size()));
  }
  auto r = co_await raw_->Read(into);
  if (!r) {
    if (r.error().Is(adapter::ErrEOF())) {
      read_eof_ = true;
      co_return Error();
    }
    co_return r.error();
  }
  auto got = std::span<const uint8_t>(in_buf_).first(*r);
  Track(got);
  Error err = client_.Feed(got);
  // Taken before err is examined, so plaintext the client gives out ahead of a bad record is kept
  // in app_.
  auto data = client_.TakeApplicationData();
  if (!data.empty()) {
    // When earlier data has been read to the end, the new vector replaces it and the offset
    // restarts. Otherwise the new bytes go behind the unread ones, which keeps the stream's order.
    if (app_off_ == app_.size()) {
      app_ = std::move(data);
      app_off_ = 0;
    } else {
      app_.insert(app_.end(), data.begin(), data.end());
    }
  }
  if (err) {
    // The alert tells the peer why; a failure to send it changes nothing.
    (void)co_await Flush();
    co_return err;
  }
  co_return Error();
}

// Start prepares the hello, then the loop sends, tests for completion and reads, in that order.
// The read that completes the handshake can also leave the client's last messages in its output;
// flushing before the test puts them on the stream before success is reported.
asio::awaitable<Error> UTLSConn::Handshake() {
  if (Error err = client_.Start()) co_return err;
  for (;;) {
    if (Error err = co_await Flush()) co_return err;
    if (client_.handshake_complete()) co_return Error();
    // Fill reports the end of the stream through this flag and not as an error, so without the
    // check the loop would keep reading a finished stream.
    if (read_eof_) co_return Error::New("tls: handshake: unexpected EOF");
    if (Error err = co_await Fill()) co_return err;
  }
}

// Lets one caller run the handshake and gives the others its outcome. The first to find kNone
// becomes the runner, those who come meanwhile wait, and later ones get the stored result. Failure
// is final: hs_error_ is returned again and no second attempt is made.
asio::awaitable<Error> UTLSConn::EnsureHandshake() {
  for (;;) {
    switch (hs_) {
      case HandshakeState::kDone:
        co_return Error();
      case HandshakeState::kFailed:
        co_return hs_error_;
      case HandshakeState::kRunning:
        if (Error err = co_await WaitChange()) co_return err;
        // Back to the switch, because the wake-up may have come from the write queue while the
        // handshake is still running.
        continue;
      case HandshakeState::kNone:
        break;
    }
    // Set before the first suspension; a caller arriving later would otherwise start a second
    // handshake on the same client.
    hs_ = HandshakeState::kRunning;
    Error err = co_await Handshake();
    hs_ = err ? HandshakeState::kFailed : HandshakeState::kDone;
    hs_error_ = err;
    // State and error are stored first, since the woken callers read both.
    Notify();
    co_return err;
  }
}

asio::awaitable<Error> UTLSConn::HandshakeContext(ContextPtr ctx) {
  // Keeps the connection alive while the coroutine is suspended, even if the caller drops its
  // pointer.
  auto self = shared_from_this();
  // A context that is already over returns before EnsureHandshake, so hs_ is untouched and the
  // connection is not marked as failed.
  if (ctx && ctx->Done()) co_return ctx->Err();
  if (!ctx) co_return co_await EnsureHandshake();
  Error err = co_await adapter::RunWithContext(ctx, EnsureHandshake());
  // A handshake ended by the context reports the context's reason.
  if (err && ctx->Done()) err = ctx->Err();
  co_return err;
}

// Serves decrypted bytes first and reads the stream when none are left. A call returns what is
// there up to the size of buf: 10 bytes read through a 4-byte buffer come as 4, 4 and 2.
asio::awaitable<Result<size_t>> UTLSConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  if (Error err = co_await EnsureHandshake()) co_return err;
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (app_off_ < app_.size()) {
      const size_t n = std::min(buf.size(), app_.size() - app_off_);
      std::copy_n(app_.begin() + ptrdiff_t(app_off_), n, buf.begin());
      app_off_ += n;
      co_return n;
    }
    // These checks follow the draining of app_, so received data is delivered before the end is
    // reported. A peer that sent its closing alert gives ErrEOF; a stream that stops without one
    // gives "unexpected EOF", which lets the caller tell a truncated transfer from a complete one.
    if (client_.peer_closed()) co_return adapter::ErrEOF();
    if (client_.failure()) co_return client_.failure();
    if (read_eof_) co_return Error::New("unexpected EOF");
    if (Error err = co_await Fill()) co_return err;
    // Answers owed to the peer (a key update) go out now unless a writer is
    // on the stream, whose loop then takes them: a read never waits for one.
    if (!writes_.writing) {
      if (Error err = co_await Flush()) co_return err;
    } else if (auto more = client_.TakeOutput(); !more.empty()) {
      writes_.Push(more);
    }
  }
}

asio::awaitable<Result<size_t>> UTLSConn::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  if (Error err = co_await EnsureHandshake()) co_return err;
  if (write_closed_) co_return adapter::ErrClosed();
  if (Error err = client_.Write(buf)) co_return err;
  if (Error err = co_await Flush()) co_return err;
  // The result is the full size or an error, with no short counts. After an error from Flush, part
  // of the data may already have left.
  co_return buf.size();
}

// Cannot wait for the queue, as it is not a coroutine, so a detached one does the sending. A
// return without error therefore does not mean that the closing alert is on the stream.
Error UTLSConn::CloseWrite() {
  if (hs_ != HandshakeState::kDone) return Error::New("tls: CloseWrite called before handshake complete");
  if (write_closed_) return Error();
  // From here on Write answers ErrClosed, and a repeated CloseWrite returns success without
  // producing a second alert.
  write_closed_ = true;
  if (Error err = client_.CloseWrite()) return err;
  asio::co_spawn(raw_->GetExecutor(), FinishCloseWrite(shared_from_this()), asio::detached);
  return Error();
}

// The pointer passed by value keeps the connection alive, since nobody awaits this coroutine. Data
// and alert must be flushed before the stream beneath is half-closed; if the flush fails, the
// half-close is skipped.
asio::awaitable<void> UTLSConn::FinishCloseWrite(std::shared_ptr<UTLSConn> self) {
  if (Error err = co_await self->Flush()) co_return;
  (void)self->raw_->CloseWrite();
}

tls::ConnectionState UTLSConn::ConnectionState() const {
  tls::ConnectionState s;
  // A handshake not begun, still running or failed gives a default state, so callers have to look
  // at handshake_complete before the other fields.
  if (hs_ != HandshakeState::kDone) return s;
  s.handshake_complete = true;
  s.version = client_.version();
  s.cipher_suite = client_.suite_code();
  s.negotiated_protocol = client_.negotiated_protocol();
  s.server_name = server_name_;
  s.peer_certificates = AsStrings(client_.peer_certificates());
  s.signed_certificate_timestamps = AsStrings(client_.signed_certificate_timestamps());
  s.ocsp_response.assign(client_.ocsp_response().begin(), client_.ocsp_response().end());
  s.tls_unique.assign(client_.tls_unique().begin(), client_.tls_unique().end());
  return s;
}

// The configuration.

UTLSClientConfig::UTLSClientConfig(ContextPtr ctx, Settings settings, ClientHelloID id, bool fragment,
                                   std::chrono::nanoseconds fragment_fallback_delay, bool record_fragment)
    : ctx_(std::move(ctx)),
      settings_(std::move(settings)),
      id_(std::move(id)),
      fragment_(fragment),
      fragment_fallback_delay_(fragment_fallback_delay),
      record_fragment_(record_fragment) {}

// Builds the connection without starting its handshake: the hello goes out with the first
// HandshakeContext, Read or Write.
Result<ConnPtr> UTLSClientConfig::Client(adapter::StreamPtr conn) {
  tls13::ClientConfig c;
  std::vector<std::string> pins;
  {
    // Each connection takes its own copy: the ALPN it offers or a generator
    // set later never reaches a hello already under way.
    std::lock_guard lock(mu_);
    // A store that rebuilt its set since: new handshakes verify against the
    // set in force.
    if (auto pool = settings_.store_pool ? RootPoolFromContext(ctx_) : nullptr;
        pool && pool != settings_.store_pool) {
      // A different pointer marks a rebuilt set. Writing both fields back to the shared settings
      // means that the set is parsed once per change and not once per connection.
      settings_.store_pool = pool;
      settings_.client.chain.roots = RootsOf(*pool);
    }
    c = settings_.client;
    pins = settings_.pins;
  }
  c.hello = HelloForID(id_);
  if (!pins.empty()) {
    // The callback captures its own copy of the pins, so it does not depend on the configuration's
    // lifetime. It is set even when insecure_skip_verify is on, and then the pins still decide
    // about the server.
    c.verify_peer = [pins](const std::vector<std::vector<uint8_t>>& chain) {
      return VerifyPublicKeySHA256(pins, AsStrings(chain));
    };
  }
  // Copied out before c is moved from; read inside the call below, the field might already be
  // empty.
  std::string sent_name = c.server_name;
  if (record_fragment_)
    conn = WrapClientHelloSplitter(ctx_, std::move(conn), fragment_, fragment_fallback_delay_);
  return ConnPtr(UTLSConn::New(std::move(conn), std::move(c), std::move(sent_name)));
}

std::shared_ptr<Config> UTLSClientConfig::Clone() const {
  std::lock_guard lock(mu_);
  return std::make_shared<UTLSClientConfig>(ctx_, settings_, id_, fragment_, fragment_fallback_delay_,
                                            record_fragment_);
}

std::vector<std::string> UTLSClientConfig::NextProtos() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so a concurrent SetNextProtos cannot alter the list halfway
  // through.
  return settings_.client.alpn;
}

Result<Record> UTLSClientConfig::STDConfig() const { return Error::New("unsupported usage for uTLS"); }

std::string UTLSClientConfig::ServerName() const {
  std::lock_guard lock(mu_);
  return settings_.client.server_name;
}

// Completes a list that is exactly "h2"; "h2" with "x" is stored as given. ALPN from the options
// does not pass through here, so a lone "h2" set there stays alone.
void UTLSClientConfig::SetNextProtos(std::vector<std::string> protos) {
  // A browser that speaks h2 always offers HTTP/1.1 beside it.
  if (protos.size() == 1 && protos[0] == "h2") protos.push_back("http/1.1");
  std::lock_guard lock(mu_);
  settings_.client.alpn = std::move(protos);
}

void UTLSClientConfig::SetServerName(std::string name) {
  std::lock_guard lock(mu_);
  settings_.client.server_name = std::move(name);
}

std::vector<uint8_t> UTLSClientConfig::ECHConfigList() const {
  std::lock_guard lock(mu_);
  return settings_.ech_config_list;
}

void UTLSClientConfig::SetECHConfigList(std::vector<uint8_t> list) {
  std::lock_guard lock(mu_);
  settings_.ech_config_list = std::move(list);
}

void UTLSClientConfig::SetSessionIDGenerator(tls13::SessionIdGenerator generator) {
  std::lock_guard lock(mu_);
  settings_.client.session_id_generator = std::move(generator);
}

// Checks the options in a fixed order and returns the first failure, so moving a check changes
// which message a configuration with two mistakes gets. The logger argument is unused.
Result<ConfigPtr> NewUTLSClient(const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>&,
                                std::string_view server_address, const option::OutboundTLSOptions& o) {
  const bool reality = o.reality && o.reality->enabled;
  // Without a configured name, the address being dialled serves as the name to send and verify.
  std::string server_name = o.server_name.empty() ? std::string(server_address) : o.server_name;
  if (server_name.empty() && !o.insecure) return Error::New("missing server_name or insecure=true");

  UTLSClientConfig::Settings s;
  tls13::ClientConfig& c = s.client;
  if (auto clock = TimeFuncFromContext(ctx)) {
    c.chain.now = [clock] { return std::chrono::system_clock::to_time_t(clock()); };
  }
  // The store's roots; without a store, the system's.
  s.store_pool = RootPoolFromContext(ctx);
  if (s.store_pool) c.chain.roots = RootsOf(*s.store_pool);
  if (!o.disable_sni) c.server_name = server_name;
  // insecure is tested first, so together with disable_sni it also passes under reality. With
  // disable_sni alone no name is sent, and chain.name carries the one to verify.
  if (o.insecure) {
    c.insecure_skip_verify = true;
  } else if (o.disable_sni) {
    if (reality) return Error::New("disable_sni is unsupported in reality");
    c.chain.name = server_name;
    s.verify_name = server_name;
  }
  // Pins and configured roots exclude each other. With disable_sni set and insecure unset, the
  // chain is still verified beside the pin.
  if (!o.certificate_public_key_sha256.empty()) {
    if (!o.certificate.empty() || !o.certificate_path.empty()) {
      return Error::New("certificate_public_key_sha256 is conflict with certificate or certificate_path");
    }
    for (const auto& pin : o.certificate_public_key_sha256) s.pins.push_back(pin.bytes);
    // The pin alone checks the server, unless a name must still be verified.
    if (!o.disable_sni || o.insecure) c.insecure_skip_verify = true;
  }
  c.alpn = o.alpn;
  if (!o.min_version.empty()) {
    auto v = ParseTLSVersion(o.min_version);
    if (!v) return Wrap(v.error(), "parse min_version");
    // Raises a lower minimum to TLS 1.2, which is 0x0303: a parsed 0x0301 becomes 0x0303, while
    // 0x0304 stays.
    c.min_version = std::max<uint16_t>(*v, 0x0303);
  }
  if (!o.max_version.empty()) {
    auto v = ParseTLSVersion(o.max_version);
    if (!v) return Wrap(v.error(), "parse max_version");
  }
  if (!o.cipher_suites.empty()) {
    std::vector<tls13::CipherSuite> suites;
    std::vector<uint16_t> suites12;
    for (const auto& name : o.cipher_suites) {
      if (!IsKnownCipherSuite(name)) return Errorf("unknown cipher_suite: {}", name);
      if (name == "TLS_AES_128_GCM_SHA256") suites.push_back(tls13::CipherSuite::kAes128Gcm);
      if (name == "TLS_AES_256_GCM_SHA384") suites.push_back(tls13::CipherSuite::kAes256Gcm);
      if (name == "TLS_CHACHA20_POLY1305_SHA256") suites.push_back(tls13::CipherSuite::kChaCha20Poly1305);
      for (const auto& t : kTls12Suites) {
        if (t.name == name) suites12.push_back(t.code);
      }
    }
    // Each list is replaced if a configured name fell into it. Naming just TLS 1.3 suites
    // therefore leaves the TLS 1.2 list at its default.
    if (!suites.empty()) c.suites = suites;
    if (!suites12.empty()) c.tls12_suites = suites12;
  }
  // "curve_preferences" is the fingerprint's to decide.

  auto roots = LinesOrFile(o.certificate, o.certificate_path, "read certificate");
  if (!roots) return roots.error();
  if (!roots->empty()) {
    // Counted here because StoreFromPem would turn unreadable text into an empty store without an
    // error.
    if (CountCertificates(*roots) == 0) return Errorf("failed to parse certificate:\n\n{}", *roots);
    c.chain.roots = StoreFromPem(*roots);
    s.store_pool.reset();  // its own roots: the store's rebuilds do not concern it
  }

  auto cert = LinesOrFile(o.client_certificate, o.client_certificate_path, "read client certificate");
  if (!cert) return cert.error();
  auto key = LinesOrFile(o.client_key, o.client_key_path, "read client key");
  if (!key) return key.error();
  if (!cert->empty() && !key->empty()) {
    auto pair = ParseKeyPair(*cert, *key);
    if (!pair) return Wrap(pair.error(), "parse client x509 key pair");
    for (X509* x : (*pair)->chain()) {
      unsigned char* p = nullptr;
      // With p null, i2d_X509 allocates the buffer and the caller owns it, so it is freed after
      // the copy. If encoding fails, p is still null, which OPENSSL_free accepts.
      int n = i2d_X509(x, &p);
      if (n > 0) c.certificate_chain.emplace_back(p, p + n);
      OPENSSL_free(p);
    }
    // The added reference belongs to the shared_ptr, whose deleter releases it, so the key
    // outlives pair.
    EVP_PKEY_up_ref((*pair)->key());
    c.private_key = std::shared_ptr<EVP_PKEY>((*pair)->key(), EVP_PKEY_free);
  } else if (!cert->empty() || !key->empty()) {
    return Error::New("client certificate and client key must be provided together");
  }

  auto id = FingerprintID(o.utls ? o.utls->fingerprint : std::string());
  if (!id) return id.error();
  auto config = std::make_shared<UTLSClientConfig>(ctx, std::move(s), *id, o.fragment,
                                                   o.fragment_fallback_delay, o.record_fragment);
  if (o.ech && o.ech->enabled) {
    if (reality) return Error::New("Reality is conflict with ECH");
    return Error::New("ech is not included in this build");
  }
  // Under reality the kernel options raise no error here.
  if (!reality && (o.kernel_tx || o.kernel_rx)) return Error::New("kTLS is only supported on Linux");
  return ConfigPtr(config);
}

}  // namespace corvane::tls
