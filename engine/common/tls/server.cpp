/*
 * Builds a TLS server configuration from inbound options and runs server handshakes with it.
 * NewSTDServer turns the options into a Record and has SslContext build a context from it, which
 * STDServerConfig keeps behind current_. Setters and file reloads follow one path: copy the
 * current Record, alter the copy, and let Swap build and publish a new context, so a failed build
 * changes nothing in force. Server connections fetch the context when their handshake starts, and
 * one already fetched stays alive through its shared_ptr. Start begins watching the files, and
 * Close or the destructor ends it.
 */
#include "engine/common/tls/server.h"

#include <algorithm>

#include "engine/common/tls/files.h"

namespace corvane::tls {

using tarvo::quic::ClientAuth;

namespace {}  // namespace

Result<ServerConfigPtr> NewServerWithOptions(const ServerOptions& o) {
  const auto& options = o.options;
  // A disabled configuration is a success holding a null pointer, so callers must test the pointer
  // as well as the Result.
  if (!options.enabled) return ServerConfigPtr();
  WarnKernelTLS(o.context, o.logger, options.kernel_tx, options.kernel_rx, o.ktls_compatible);
  if (options.reality && options.reality->enabled) return Error::New("reality is not included in this build");
  return NewSTDServer(o.context, o.logger, options);
}

Result<ServerConfigPtr> NewSTDServer(const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>& logger,
                                     const option::InboundTLSOptions& o) {
  if (!o.enabled) return ServerConfigPtr();
  if (o.acme && !o.acme->domain.empty()) {
    return Error::New(
        "ACME is not included in this build, certificates must be given with \"certificate\" and \"key\" "
        "(or their paths)");
  }
  Record r;
  r.min_version = 0;
  r.max_version = 0;
  r.clock = TimeFuncFromContext(ctx);
  r.server_name = o.server_name;
  r.alpn = o.alpn;
  if (Error err =
          ApplyVersionsAndSuites(r, o.min_version, o.max_version, o.cipher_suites, o.curve_preferences)) {
    return err;
  }
  r.client_auth = ClientAuth(o.client_authentication);

  auto cert = LinesOrFile(o.certificate, o.certificate_path, "read certificate");
  if (!cert) return cert.error();
  auto key = LinesOrFile(o.key, o.key_path, "read key");
  if (!key) return key.error();
  // Judged from the options, not the loaded text. Self-signed mode needs both settings absent:
  // with insecure set and only a key given, the else branch still answers "missing certificate".
  bool cert_given = !o.certificate.empty() || !o.certificate_path.empty();
  bool key_given = !o.key.empty() || !o.key_path.empty();
  std::shared_ptr<CertificateIssuer> issuer;
  if (!cert_given && !key_given && o.insecure) {
    r.self_signed = true;
    issuer = std::make_shared<CertificateIssuer>(r.clock);
  } else {
    if (!cert_given) return Error::New("missing certificate");
    if (!key_given) return Error::New("missing key");
    // The parsed pair serves only as a check here; the record takes the PEM text itself.
    auto pair = ParseKeyPair(*cert, *key);
    if (!pair) return Wrap(pair.error(), "parse x509 key pair");
    r.certificate_pem = *cert;
    r.key_pem = *key;
  }

  bool cas_given = !o.client_certificate.empty() || !o.client_certificate_path.empty();
  // Naming client CAs while leaving authentication off turns on the strictest mode. An explicit
  // kRequest or other non-verifying mode is kept, and the block below then loads no CAs.
  if (cas_given && r.client_auth == ClientAuth::kNo) r.client_auth = ClientAuth::kRequireAndVerify;
  if (r.client_auth == ClientAuth::kVerifyIfGiven || r.client_auth == ClientAuth::kRequireAndVerify) {
    // The sources are alternatives in this order: inline strings, then paths, then pins. Pins are
    // read only when neither kind of CA is given.
    if (!o.client_certificate.empty()) {
      std::string pem = JoinLines(o.client_certificate);
      if (CountCertificates(pem) == 0) return Error::New("invalid client certificate strings");
      r.client_ca_pem = pem;
    } else if (!o.client_certificate_path.empty()) {
      std::string pool;
      for (const auto& path : o.client_certificate_path) {
        auto content = ReadFile(path);
        if (!content) return Wrap(content.error(), "read client certificate from " + path);
        if (CountCertificates(*content) == 0) return Error::New("invalid client certificate file: " + path);
        pool += *content;
        // Keeps the END line of a file without a final newline apart from the next file's BEGIN
        // line. Unlike a reload, which skips bad files, one unreadable or certificate-free file
        // here fails the whole construction.
        pool += '\n';
      }
      r.client_ca_pem = pool;
    } else if (o.client_certificate_public_key_sha256.empty()) {
      return Error::New(
          "missing client_certificate, client_certificate_path or client_certificate_public_key_sha256 for "
          "client authentication");
    } else {
      // Pins stand in for authorities: the key is checked, not the chain.
      r.client_auth =
          r.client_auth == ClientAuth::kVerifyIfGiven ? ClientAuth::kRequest : ClientAuth::kRequireAny;
      for (const auto& pin : o.client_certificate_public_key_sha256) {
        r.pinned_public_key_sha256.push_back(pin.bytes);
      }
    }
  }
  if (o.ech && o.ech->enabled) return Error::New("ech is not included in this build");

  auto built = SslContext::NewServer(r, issuer);
  if (!built) return built.error();
  // The constructor is private, out of reach of make_shared. Shared ownership is required all the
  // same, because Server and Start call weak_from_this.
  auto config = std::shared_ptr<STDServerConfig>(new STDServerConfig());
  config->logger_ = logger;
  config->ctx_ = ctx;
  config->current_ = *built;
  config->issuer_ = issuer;
  // Both texts are kept so that a reload of one file can be paired with the last text read for the
  // other.
  config->certificate_ = *cert;
  config->key_ = *key;
  config->certificate_path_ = o.certificate_path;
  config->key_path_ = o.key_path;
  config->client_certificate_path_ = o.client_certificate_path;
  if (o.kernel_tx || o.kernel_rx) return Error::New("kTLS is only supported on Linux");
  return ServerConfigPtr(config);
}

STDServerConfig::~STDServerConfig() { (void)Close(); }

std::shared_ptr<const SslContext> STDServerConfig::Current() const {
  std::lock_guard lock(access_);
  return current_;
}

// Callers hold update_ from reading the old record until this returns. The build runs before
// access_ is taken, so handshakes calling Current do not wait for it.
Error STDServerConfig::Swap(Record record) {
  auto built = SslContext::NewServer(std::move(record), issuer_);
  if (!built) return built.error();
  std::lock_guard lock(access_);
  current_ = *built;
  return {};
}

Result<ConnPtr> STDServerConfig::Server(adapter::StreamPtr conn) {
  // A weak reference keeps open connections from prolonging the life of the configuration and its
  // watcher. Once the configuration is gone, a handshake uses the context that was current at
  // wrapping time.
  std::weak_ptr<STDServerConfig> weak = weak_from_this();
  auto fallback = Current();
  // The record in force when the handshake starts, not when the
  // connection was wrapped.
  return ConnPtr(
      StdConn::New(std::move(conn), true, [weak, fallback]() -> Result<std::shared_ptr<const SslContext>> {
        if (auto self = weak.lock()) return self->Current();
        return fallback;
      }));
}

Result<ConnPtr> STDServerConfig::Client(adapter::StreamPtr conn) {
  auto record = Current()->record();
  // The record is a copy, so clearing the server's certificate and key affects only this client.
  // Its context is fixed at this point, and later swaps do not reach it.
  record.certificate_pem.clear();
  record.key_pem.clear();
  auto built = SslContext::NewClient(std::move(record));
  if (!built) return built.error();
  std::shared_ptr<const SslContext> ssl = *built;
  return ConnPtr(StdConn::New(std::move(conn), false, [ssl]() { return Result(ssl); }));
}

// The clone starts with the same context and issuer but without a watcher, so it follows file
// changes only after its own Start. Later swaps on either object leave the other's current_ alone.
std::shared_ptr<ServerConfig> STDServerConfig::Clone() const {
  auto c = std::shared_ptr<STDServerConfig>(new STDServerConfig());
  c->logger_ = logger_;
  c->ctx_ = ctx_;
  c->current_ = Current();
  c->issuer_ = issuer_;
  c->certificate_ = certificate_;
  c->key_ = key_;
  c->certificate_path_ = certificate_path_;
  c->key_path_ = key_path_;
  c->client_certificate_path_ = client_certificate_path_;
  return c;
}

std::vector<std::string> STDServerConfig::NextProtos() const { return Current()->record().alpn; }

Result<Record> STDServerConfig::STDConfig() const { return Current()->record(); }

std::string STDServerConfig::ServerName() const { return Current()->record().server_name; }

void STDServerConfig::SetNextProtos(std::vector<std::string> protos) {
  // Taken before the record is read. Otherwise two setters could copy the same record, and the
  // later swap would undo the earlier one's change.
  std::lock_guard update(update_);
  auto record = Current()->record();
  record.alpn = std::move(protos);
  // There is no return value to carry a failure, so it is only logged and the old protocols stay
  // in force.
  if (Error err = Swap(std::move(record)); err && logger_) logger_->ErrorContext(ctx_, Wrap(err, "set alpn"));
}

void STDServerConfig::SetServerName(std::string name) {
  std::lock_guard update(update_);
  auto record = Current()->record();
  record.server_name = std::move(name);
  if (Error err = Swap(std::move(record)); err && logger_) {
    logger_->ErrorContext(ctx_, Wrap(err, "set server name"));
  }
}

Error STDServerConfig::Start() {
  std::vector<std::string> paths;
  if (!certificate_path_.empty()) paths.push_back(certificate_path_);
  if (!key_path_.empty()) paths.push_back(key_path_);
  for (const auto& p : client_certificate_path_) paths.push_back(p);
  // Certificates given inline have no path, which leaves nothing to watch.
  if (paths.empty()) return {};
  std::weak_ptr<STDServerConfig> weak = weak_from_this();
  // The configuration owns the watcher, so a strong reference in the callback would form a cycle
  // and the destructor would never run.
  auto watcher = tarvo::platform::FileWatcher::New(paths, [weak](const std::string& path) {
    auto self = weak.lock();
    if (!self) return;
    if (Error err = self->CertificateUpdated(path); err && self->logger_) {
      self->logger_->ErrorContext(self->ctx_, Wrap(err, "reload certificate"));
    }
  });
  if (!watcher) {
    // Serving goes on with the files as they are now.
    if (logger_) logger_->WarnContext(ctx_, watcher.error());
    return {};
  }
  std::lock_guard lock(watcher_mu_);
  watcher_ = std::move(*watcher);
  return {};
}

Error STDServerConfig::Close() {
  std::unique_ptr<tarvo::platform::FileWatcher> w;
  {
    std::lock_guard lock(watcher_mu_);
    // Moving the watcher out lets it be closed without holding watcher_mu_, and makes a second
    // Close find nothing to do.
    w = std::move(watcher_);
  }
  if (w) w->Close();
  return {};
}

Error STDServerConfig::CertificateUpdated(const std::string& path) {
  std::lock_guard update(update_);
  if (path == certificate_path_ || path == key_path_) {
    // Two separate tests rather than an else, because certificate and key may share one file, and
    // both texts must then be refreshed.
    if (path == certificate_path_) {
      auto content = ReadFile(path);
      if (!content) return Wrap(content.error(), "reload certificate from " + path);
      certificate_ = *content;
    }
    if (path == key_path_) {
      auto content = ReadFile(path);
      if (!content) return Wrap(content.error(), "reload key from " + path);
      key_ = *content;
    }
    // When both files are replaced one after the other, the first event may pair a new certificate
    // with the old key and fail here. The new text stays in certificate_, so the key's event then
    // completes the pair and swaps it in.
    auto pair = ParseKeyPair(certificate_, key_);
    if (!pair) return Wrap(pair.error(), "reload key pair");
    auto record = Current()->record();
    record.certificate_pem = certificate_;
    record.key_pem = key_;
    if (Error err = Swap(std::move(record))) return err;
    if (logger_) logger_->InfoContext(ctx_, "reloaded TLS certificate");
    return {};
  }
  if (std::find(client_certificate_path_.begin(), client_certificate_path_.end(), path) !=
      client_certificate_path_.end()) {
    std::string pool;
    // The pool is one string, so a change to one file means reading them all again. A bad file is
    // logged and left out: with three paths and one unreadable, the new pool holds the other two.
    for (const auto& p : client_certificate_path_) {
      auto content = ReadFile(p);
      if (!content) {
        if (logger_) logger_->ErrorContext(ctx_, Wrap(content.error(), "reload certificate from " + p));
        continue;
      }
      if (CountCertificates(*content) == 0) {
        if (logger_) logger_->ErrorContext(ctx_, Error::New("invalid client certificate file: " + p));
        continue;
      }
      pool += *content;
      pool += '\n';
    }
    // If no file yields a certificate, the previous pool stays in force.
    if (pool.empty()) return Error::New("client certificates is empty");
    auto record = Current()->record();
    record.client_ca_pem = pool;
    if (Error err = Swap(std::move(record))) return err;
    if (logger_) logger_->InfoContext(ctx_, "reloaded client certificates");
    return {};
  }
  return {};
}

// The parameters are taken by value so that the coroutine frame owns them across suspensions. The
// config must not be null, which is what the constructors above return for disabled options.
asio::awaitable<Result<ConnPtr>> ServerHandshake(ContextPtr ctx, adapter::StreamPtr conn,
                                                 ServerConfigPtr config) {
  auto [child, cancel] = WithTimeout(std::move(ctx), kHandshakeTimeout);
  Result<ConnPtr> r = Error::New("tls: no handshake");
  // A configuration of this kind runs the whole handshake itself; for others the stream is wrapped
  // first and the handshake is then driven on the wrapper.
  if (auto compat = std::dynamic_pointer_cast<ServerConfigCompat>(config)) {
    r = co_await compat->ServerHandshake(child, std::move(conn));
  } else {
    auto tls_conn = config->Server(std::move(conn));
    if (!tls_conn) {
      r = tls_conn.error();
    } else {
      ConnPtr c = *tls_conn;
      Error err = co_await c->HandshakeContext(child);
      if (err) {
        r = err;
      } else {
        r = c;
      }
    }
  }
  // The branches store their outcome in r instead of returning, so success and failure both come
  // through here and release the timeout context.
  cancel(Error());
  co_return r;
}

}  // namespace corvane::tls
