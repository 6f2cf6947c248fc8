/*
 * Runs the TLS 1.3 handshake of QUIC on GnuTLS without letting GnuTLS touch a socket. A context
 * checks the configuration once and holds the credentials, priorities and, on a server, the ticket
 * key and replay store; its sessions share it and keep it alive. Start makes the first handshake
 * step, and Provide feeds in the peer's bytes and drives the handshake until it needs more. During
 * those calls the static callbacks hand out outgoing bytes and traffic secrets and record alerts
 * and the peer's transport parameters. After completion Provide only takes in later messages and
 * saves session tickets.
 */
#include "quic/tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>

namespace tarvo::quic {
namespace {

constexpr unsigned kTransportParamsExt = 0x39;

gnutls_record_encryption_level_t ToGnutls(Level l) {
  switch (l) {
    case Level::kInitial:
      return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case Level::kEarly:
      return GNUTLS_ENCRYPTION_LEVEL_EARLY;
    case Level::kHandshake:
      return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case Level::kApplication:
      return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
  // Reached only by a value outside the enumerators above.
  return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
}

Level FromGnutls(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL:
      return Level::kInitial;
    case GNUTLS_ENCRYPTION_LEVEL_EARLY:
      return Level::kEarly;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
      return Level::kHandshake;
    default:
      return Level::kApplication;
  }
}

// An empty result makes the Secret callback fail, so no keys are handed out for a cipher the
// packet protection has no name for.
std::optional<CipherSuite> SuiteOf(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM:
      return CipherSuite::kAes128Gcm;
    case GNUTLS_CIPHER_AES_256_GCM:
      return CipherSuite::kAes256Gcm;
    case GNUTLS_CIPHER_CHACHA20_POLY1305:
      return CipherSuite::kChaCha20Poly1305;
    default:
      return std::nullopt;
  }
}

// Borrows the string's bytes, so the string must outlive the datum's use. The cast is needed only
// because gnutls_datum_t has no const form.
gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size())};
}

Error GnutlsError(const char* what, int rc) { return Errorf("{}: {}", what, gnutls_strerror(rc)); }

// Priority string from the record: TLS 1.3 only, no middlebox compatibility
// (QUIC forbids it), the three QUIC-capable suites unless narrowed.
Result<std::string> Priority(const TlsConfig& c) {
  // Zero means no maximum was set; 0x0304 is the wire number of TLS 1.3.
  if (c.max_version != 0 && c.max_version < 0x0304) {
    return Error::New("quic requires tls 1.3, but the maximum version is lower");
  }
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CIPHER-ALL";
  // TLS 1.2 names narrow only TLS 1.2, which QUIC never speaks: they are
  // skipped, and with no TLS 1.3 name left all three suites stay.
  std::string suites;
  for (const auto& s : c.cipher_suites) {
    if (s == "TLS_AES_128_GCM_SHA256") {
      suites += ":+AES-128-GCM";
    } else if (s == "TLS_AES_256_GCM_SHA384") {
      suites += ":+AES-256-GCM";
    } else if (s == "TLS_CHACHA20_POLY1305_SHA256") {
      suites += ":+CHACHA20-POLY1305";
    } else if (s.rfind("TLS_AES_", 0) == 0 || s.rfind("TLS_CHACHA20", 0) == 0) {
      // A TLS 1.3 style name outside the three, such as TLS_AES_128_CCM_SHA256, is an error rather
      // than skipped, since skipping it could widen the choice to all three suites.
      return Errorf("unsupported cipher suite for quic: {}", s);
    }
  }
  // All ciphers were removed above, so only those added here remain: with just
  // TLS_AES_128_GCM_SHA256 configured, the string ends in ":-CIPHER-ALL:+AES-128-GCM".
  p += suites.empty() ? ":+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305" : suites;
  // An empty list keeps the groups of NORMAL. Otherwise they are all removed and the named ones
  // added in the configured order; an unknown name fails instead of being left out.
  if (!c.curves.empty()) {
    p += ":-GROUP-ALL";
    for (const auto& g : c.curves) {
      if (g == "X25519" || g == "x25519") {
        p += ":+GROUP-X25519";
      } else if (g == "X448" || g == "x448") {
        p += ":+GROUP-X448";
      } else if (g == "P-256" || g == "P256" || g == "secp256r1") {
        p += ":+GROUP-SECP256R1";
      } else if (g == "P-384" || g == "P384" || g == "secp384r1") {
        p += ":+GROUP-SECP384R1";
      } else if (g == "P-521" || g == "P521" || g == "secp521r1") {
        p += ":+GROUP-SECP521R1";
      } else {
        return Errorf("unsupported curve: {}", g);
      }
    }
  }
  return p;
}

}  // namespace

// The GnuTLS objects behind a context. Sessions use the credentials, priorities and ticket key by
// reference, so they must be gone before this is destroyed; each session's shared pointer to its
// context ensures that.
struct TlsContext::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  gnutls_datum_t ticket_key{};
  gnutls_anti_replay_t anti_replay = nullptr;
  std::vector<std::string> alpn;
  // Seen early-data ClientHellos within the anti-replay window, bounded so a
  // flood only turns 0-RTT off instead of growing memory. Entries expire in
  // the order they came (one window each), so the oldest go from the front.
  std::mutex seen_mu;
  std::unordered_set<std::string> seen;
  std::deque<std::pair<time_t, std::string>> seen_order;
  static constexpr size_t kMaxSeen = 65536;

  // GnuTLS calls this to record a ClientHello that carries early data: zero means first seen, an
  // error means the early data is not accepted. The lock covers both containers, which must hold
  // the same keys, because sessions of one context share them.
  static int AddSeen(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
    auto* im = static_cast<Impl*>(ptr);
    std::lock_guard lock(im->seen_mu);
    time_t now = time(nullptr);
    // The test is strict, so an entry expiring at 100 goes once the clock reads 101.
    while (!im->seen_order.empty() && im->seen_order.front().first < now) {
      im->seen.erase(im->seen_order.front().second);
      im->seen_order.pop_front();
    }
    std::string k(reinterpret_cast<const char*>(key->data), key->size);
    if (im->seen.count(k)) return GNUTLS_E_DB_ENTRY_EXISTS;
    // Full: refuse the early data (the handshake itself goes on).
    if (im->seen.size() >= kMaxSeen) return GNUTLS_E_DB_ERROR;
    im->seen.insert(k);
    im->seen_order.emplace_back(expires, std::move(k));
    return 0;
  }

  ~Impl() {
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
    if (ticket_key.data) {
      // The key can decrypt tickets already handed out, so it is wiped before its memory is
      // released. gnutls_memset is used because a plain memset ahead of a free may be optimised
      // away.
      gnutls_memset(ticket_key.data, 0, ticket_key.size);
      gnutls_free(ticket_key.data);
    }
    if (priority) gnutls_priority_deinit(priority);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

TlsContext::~TlsContext() = default;

// Checks everything that can be refused before loading anything. An early return is fine at any
// point: the half-built context is released by its shared pointer, and the Impl destructor skips
// what was not yet made.
Result<std::shared_ptr<TlsContext>> TlsContext::Create(bool server, const TlsConfig& config) {
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  ctx->server_ = server;
  ctx->config_ = config;
  ctx->impl_ = std::make_unique<Impl>();
  auto& im = *ctx->impl_;
  if (config.alpn.empty()) return Error::New("quic requires at least one alpn protocol");
  // What the sessions below cannot enforce is refused, never dropped: a
  // check left out would let peers in that the record keeps out.
  if (!config.verify_name.empty())
    return Error::New("verifying a name without SNI is not supported over QUIC");
  if (!config.pinned_public_key_sha256.empty()) {
    return Error::New("certificate_public_key_sha256 is not supported over QUIC");
  }
  if (config.client_auth != ClientAuth::kNo || !config.client_ca_pem.empty()) {
    return Error::New("client authentication is not supported over QUIC");
  }
  if (config.self_signed && config.certificate_pem.empty()) {
    return Error::New("certificates issued per server name are not supported over QUIC");
  }
  for (const auto& a : config.alpn) {
    // TLS carries each protocol name behind a one-byte length, so 1 to 255 bytes fit.
    if (a.empty() || a.size() > 255) return Errorf("invalid alpn protocol {:?}", a);
  }
  auto prio = Priority(config);
  if (!prio) return prio.error();
  const char* err_pos = nullptr;
  int rc = gnutls_priority_init(&im.priority, prio->c_str(), &err_pos);
  if (rc < 0) return GnutlsError("tls priority", rc);
  rc = gnutls_certificate_allocate_credentials(&im.cred);
  if (rc < 0) return GnutlsError("tls credentials", rc);

  // One half of the pair is enough to enter, so a certificate without its key goes to the loader
  // instead of being ignored. A client may have neither.
  if (!config.certificate_pem.empty() || !config.key_pem.empty()) {
    auto cert = Datum(config.certificate_pem);
    auto key = Datum(config.key_pem);
    rc = gnutls_certificate_set_x509_key_mem(im.cred, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (rc < 0) return GnutlsError("load certificate and key", rc);
  } else if (server) {
    return Error::New("quic server needs a certificate and key");
  }
  // Roots matter only to a client that verifies. With no root_pem and use_system_roots off, the
  // trust list stays empty and no server certificate can chain to it.
  if (!server && !config.insecure) {
    if (!config.root_pem.empty()) {
      auto roots = Datum(config.root_pem);
      rc = gnutls_certificate_set_x509_trust_mem(im.cred, &roots, GNUTLS_X509_FMT_PEM);
      // The call returns the number of certificates loaded, so zero is text that held none and
      // would leave nothing to trust.
      if (rc <= 0)
        return rc < 0 ? GnutlsError("load roots", rc)
                      : Error::New("load roots: no certificate found");
    } else if (config.use_system_roots) {
      // The system's roots as the engine's other TLS finds them: the
      // bundle or folder OpenSSL's variables name, else the system's.
      const char* file = std::getenv("SSL_CERT_FILE");
      const char* dir = std::getenv("SSL_CERT_DIR");
      // The file wins when both variables are set, and a variable set to an empty string counts as
      // unset.
      if (file != nullptr && file[0] != '\0') {
        rc = gnutls_certificate_set_x509_trust_file(im.cred, file, GNUTLS_X509_FMT_PEM);
      } else if (dir != nullptr && dir[0] != '\0') {
        rc = gnutls_certificate_set_x509_trust_dir(im.cred, dir, GNUTLS_X509_FMT_PEM);
      } else {
        rc = gnutls_certificate_set_x509_system_trust(im.cred);
      }
      if (rc < 0) return GnutlsError("load system roots", rc);
    }
  }
  if (server) {
    // The key is random for each context, so a ticket resumes only with the context that issued
    // it; a new context leads to full handshakes.
    rc = gnutls_session_ticket_key_generate(&im.ticket_key);
    if (rc < 0) return GnutlsError("ticket key", rc);
    rc = gnutls_anti_replay_init(&im.anti_replay);
    if (rc < 0) return GnutlsError("anti-replay", rc);
    gnutls_anti_replay_set_add_function(im.anti_replay, Impl::AddSeen);
    // The raw pointer stays good because Impl sits on the heap and releases the anti-replay object
    // in its own destructor.
    gnutls_anti_replay_set_ptr(im.anti_replay, &im);
  }
  return ctx;
}

// Static trampolines from GnuTLS's C callbacks to the session.
struct TlsSession::Glue {
  // Relies on Create having stored the session object's address with gnutls_session_set_ptr.
  static TlsSession* Self(gnutls_session_t s) { return static_cast<TlsSession*>(gnutls_session_get_ptr(s)); }

  // Carries outgoing data despite its name: GnuTLS passes each handshake message it wants sent,
  // with its level, and the send callback puts it on the wire. The span is only lent for the call.
  static int Read(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t,
                  const void* data, size_t size) {
    auto* self = Self(s);
    self->cb_.send(FromGnutls(level), {static_cast<const uint8_t*>(data), size});
    return 0;
  }

  static int Secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* read,
                    const void* write, size_t size) {
    auto* self = Self(s);
    // Early secrets arrive before the main cipher is negotiated, so their suite comes from the
    // early-data cipher.
    auto cipher = level == GNUTLS_ENCRYPTION_LEVEL_EARLY ? gnutls_early_cipher_get(s) : gnutls_cipher_get(s);
    auto suite = SuiteOf(cipher);
    if (!suite) return -1;
    // GnuTLS passes null for a direction that has no secret in this call; the callback sees an
    // empty span for it and must not install keys from that.
    std::span<const uint8_t> r, w;
    if (read) r = {static_cast<const uint8_t*>(read), size};
    if (write) w = {static_cast<const uint8_t*>(write), size};
    self->cb_.secrets(FromGnutls(level), *suite, r, w);
    return 0;
  }

  static int Alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                   gnutls_alert_description_t desc) {
    auto* self = Self(s);
    // The first alert is kept, because it names the cause; a later one would hide it in the close
    // code.
    if (!self->has_alert_) {
      self->alert_ = uint8_t(desc);
      self->has_alert_ = true;
    }
    return 0;
  }

  // Copies the raw parameters, as the buffer belongs to GnuTLS. Drive later refuses to complete a
  // handshake in which this never ran.
  static int ParamsRecv(gnutls_session_t s, const unsigned char* data, size_t len) {
    auto* self = Self(s);
    self->peer_params_.assign(data, data + len);
    self->has_peer_params_ = true;
    return 0;
  }

  static int ParamsSend(gnutls_session_t s, gnutls_buffer_t buf) {
    auto* self = Self(s);
    int rc = gnutls_buffer_append_data(buf, self->local_params_.data(), self->local_params_.size());
    if (rc < 0) return rc;
    return int(self->local_params_.size());
  }

  static ssize_t Pull(gnutls_transport_ptr_t ptr, void*, size_t) {
    // Reports "would block", so gnutls_handshake returns GNUTLS_E_AGAIN once it has used up what
    // Provide wrote. The transport pointer is the session itself, as set in Create.
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(ptr), EAGAIN);
    return -1;
  }
  static ssize_t Push(gnutls_transport_ptr_t ptr, const void*, size_t) {
    // Records never go out directly: everything passes through Read.
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(ptr), EIO);
    return -1;
  }
  static int PullTimeout(gnutls_transport_ptr_t, unsigned int) { return 0; }

  // Only marks that a ticket came in. Provide fetches the session data after
  // gnutls_handshake_write has returned, when the message is fully processed.
  static int TicketHook(gnutls_session_t s, unsigned int, unsigned, unsigned int incoming,
                        const gnutls_datum_t*) {
    auto* self = Self(s);
    if (incoming) self->ticket_pending_ = true;
    return 0;
  }
};

TlsSession::~TlsSession() {
  // Runs before the members are destroyed, so ctx_ still holds the credentials and priorities the
  // session refers to.
  if (session_) gnutls_deinit(static_cast<gnutls_session_t>(session_));
}

Result<std::unique_ptr<TlsSession>> TlsSession::Create(std::shared_ptr<TlsContext> ctx, Callbacks cb,
                                                       std::vector<uint8_t> local_params,
                                                       std::span<const uint8_t> resume, bool early_data) {
  std::unique_ptr<TlsSession> t(new TlsSession());
  t->ctx_ = ctx;
  t->cb_ = std::move(cb);
  t->local_params_ = std::move(local_params);
  auto& im = *ctx->impl_;
  const auto& config = ctx->config();

  // QUIC does not use the EndOfEarlyData message, so GnuTLS is told to neither send nor expect it.
  unsigned flags = (ctx->server() ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (early_data) flags |= GNUTLS_ENABLE_EARLY_DATA;
  gnutls_session_t s = nullptr;
  int rc = gnutls_init(&s, flags);
  if (rc < 0) return GnutlsError("tls session", rc);
  // Stored at once, so every error return below frees the GnuTLS session through the destructor.
  t->session_ = s;
  // The callbacks find the object by this address, so it must stay where it is on the heap; only
  // the unique_ptr may move.
  gnutls_session_set_ptr(s, t.get());
  gnutls_transport_set_ptr(s, s);
  gnutls_transport_set_pull_function(s, Glue::Pull);
  gnutls_transport_set_push_function(s, Glue::Push);
  gnutls_transport_set_pull_timeout_function(s, Glue::PullTimeout);
  gnutls_handshake_set_read_function(s, Glue::Read);
  gnutls_handshake_set_secret_function(s, Glue::Secret);
  gnutls_alert_set_read_function(s, Glue::Alert);

  rc = gnutls_priority_set(s, im.priority);
  if (rc < 0) return GnutlsError("tls priority", rc);
  rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, im.cred);
  if (rc < 0) return GnutlsError("tls credentials", rc);

  // Registered for this session alone, in the two messages QUIC allows: the client's parameters go
  // in ClientHello and the server's in EncryptedExtensions.
  rc = gnutls_session_ext_register(s, "quic_transport_parameters", kTransportParamsExt, GNUTLS_EXT_TLS,
                                   Glue::ParamsRecv, Glue::ParamsSend, nullptr, nullptr, nullptr,
                                   GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rc < 0) return GnutlsError("register transport parameters", rc);

  std::vector<gnutls_datum_t> protos;
  for (const auto& a : config.alpn) protos.push_back(Datum(a));
  // The mandatory flag makes the handshake fail when the two sides share no protocol, instead of
  // going on without one.
  rc = gnutls_alpn_set_protocols(s, protos.data(), unsigned(protos.size()), GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return GnutlsError("alpn", rc);

  if (ctx->server()) {
    rc = gnutls_session_ticket_enable_server(s, &im.ticket_key);
    if (rc < 0) return GnutlsError("session tickets", rc);
    if (early_data) gnutls_anti_replay_enable(s, im.anti_replay);
    // QUIC signals early data with this exact value in the ticket; any
    // other value is a violation for the client.
    gnutls_record_set_max_early_data_size(s, 0xffffffffu);
  } else {
    if (!config.server_name.empty()) {
      rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, config.server_name.data(), config.server_name.size());
      if (rc < 0) return GnutlsError("server name", rc);
    }
    if (!config.insecure) {
      // GnuTLS keeps this pointer rather than a copy; it points into the context's configuration,
      // which ctx_ keeps alive. Without a server name the chain is still verified but no name is
      // compared.
      gnutls_session_set_verify_cert(s, config.server_name.empty() ? nullptr : config.server_name.c_str(), 0);
    }
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                       Glue::TicketHook);
    if (!resume.empty()) {
      gnutls_datum_t d{const_cast<unsigned char*>(resume.data()), unsigned(resume.size())};
      // A ticket that does not parse (stale format, damaged) costs only the
      // resumption: the handshake goes on in full.
      (void)gnutls_session_set_data(s, d.data, d.size);
    }
  }
  return t;
}

std::optional<TransportError> TlsSession::Start() { return Drive(); }

// Takes handshake bytes received at one level. Empty data is allowed and just drives the handshake
// on. An error returned here is meant to close the connection with its code.
std::optional<TransportError> TlsSession::Provide(Level level, std::span<const uint8_t> data) {
  auto s = static_cast<gnutls_session_t>(session_);
  if (!data.empty()) {
    int rc = gnutls_handshake_write(s, ToGnutls(level), data.data(), data.size());
    if (rc < 0) {
      int level = 0;
      // A recorded alert takes precedence over one derived from the error code. QUIC reports TLS
      // alerts as 0x100 plus the alert, so handshake_failure, 40, becomes 0x128.
      int a = has_alert_ ? alert_ : gnutls_error_to_alert(rc, &level);
      if (a < 0) a = GNUTLS_A_INTERNAL_ERROR;
      return TransportError(TransportCode(0x100 + a), std::string("tls: ") + gnutls_strerror(rc), 0x06);
    }
  }
  if (complete_) {
    if (ticket_pending_) {
      // Cleared before the fetch, so a failed fetch is not retried and leaves the earlier ticket_
      // in place. A later ticket replaces the one before it.
      ticket_pending_ = false;
      gnutls_datum_t d{};
      if (gnutls_session_get_data2(s, &d) >= 0) {
        ticket_.assign(d.data, d.data + d.size);
        gnutls_free(d.data);
      }
    }
    return std::nullopt;
  }
  return Drive();
}

std::optional<TransportError> TlsSession::Drive() {
  auto s = static_cast<gnutls_session_t>(session_);
  int rc = gnutls_handshake(s);
  // Not a failure: the handshake has gone as far as the bytes so far allow, and the next Provide
  // resumes it.
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return std::nullopt;
  if (rc < 0) {
    uint8_t alert = alert_;
    if (!has_alert_) {
      int level = 0;
      int a = gnutls_error_to_alert(rc, &level);
      alert = uint8_t(a >= 0 ? a : GNUTLS_A_HANDSHAKE_FAILURE);
    }
    return TransportError(TransportCode(0x100 + alert), std::string("tls handshake: ") + gnutls_strerror(rc),
                          0x06);
  }
  // Checked before complete_ is set, so a peer that omits the extension never counts as connected.
  // The code is 0x100 plus 109, or 0x16d.
  if (!has_peer_params_) {
    // The extension is mandatory in QUIC.
    return TransportError(TransportCode(0x100 + 109), "tls handshake: no transport parameters", 0x06);
  }
  // From here on Provide no longer calls gnutls_handshake and only looks for tickets.
  complete_ = true;
  return std::nullopt;
}

std::string TlsSession::alpn() const {
  gnutls_datum_t d{};
  // Before a protocol is agreed the call fails and the result is empty.
  if (gnutls_alpn_get_selected_protocol(static_cast<gnutls_session_t>(session_), &d) < 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

bool TlsSession::resumed() const {
  return gnutls_session_is_resumed(static_cast<gnutls_session_t>(session_)) != 0;
}

Result<std::vector<uint8_t>> TlsSession::ExportKeyingMaterial(std::span<const uint8_t> label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const {
  // The exporter secret exists only once the handshake is done, so an earlier call gets an error
  // rather than unusable bytes.
  if (!complete_) return Error::New("tls: export keying material: handshake not complete");
  std::vector<uint8_t> out(length);
  // Fills exactly length bytes; both ends get the same ones when label, context and length match.
  int rc = gnutls_prf_rfc5705(static_cast<gnutls_session_t>(session_), label.size(),
                              reinterpret_cast<const char*>(label.data()), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rc < 0) return Error::New(std::string("tls: export keying material: ") + gnutls_strerror(rc));
  return out;
}

bool TlsSession::early_data_accepted() const {
  return (gnutls_session_get_flags(static_cast<gnutls_session_t>(session_)) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

}  // namespace tarvo::quic
