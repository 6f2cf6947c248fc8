/*
 * Turns the TLS options of an outbound or inbound into the record a QUIC handshake uses, stopping
 * at the first option it has to refuse. Both builders apply versions, suites and groups, fill in
 * TLS 1.3 where no version was set, then load and pair-check certificates before wrapping the
 * record in a configuration object. When an inbound names a certificate or key path, the overload
 * with a context joins that record to a file-watching server, and reads of the record or its
 * generation first pull in the current pair.
 */
#include "engine/vellquic/tls.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include "engine/common/tls/config.h"
#include "engine/common/tls/files.h"
#include "engine/common/tls/server.h"
#include "engine/common/tls/ssl_context.h"

namespace corvane::vellquic {
namespace {

using tarvo::quic::TlsConfig;

// The first certificate and the key must form one pair.
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto pair = tls::ParseKeyPair(cert_pem, key_pem);
  return pair ? Error() : pair.error();
}

// A fresh self-signed certificate for an insecure server without one: a P-256
// key, which QUIC handshakes sign with faster than with RSA.
Result<std::pair<std::string, std::string>> SelfSigned(const std::string& name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return Error::New("generate self-signed certificate: out of memory");
  auto made =
      tls::GenerateCertificate(nullptr, nullptr, name.empty() ? "localhost" : name,
                               std::chrono::system_clock::now() + std::chrono::hours(24 * 365), key.get());
  if (!made) return made.error();
  return std::make_pair(made->certificate_pem, made->key_pem);
}

// Versions, suites and groups as TLS over TCP reads them; of the suites only
// the TLS 1.3 ones mean anything to QUIC, the others are accepted and dropped.
Error ApplyCommon(TlsConfig& rec, const std::string& min_version, const std::string& max_version,
                  const std::vector<std::string>& suites,
                  const std::vector<option::CurvePreference>& curves) {
  if (auto err = tls::ApplyVersionsAndSuites(rec, min_version, max_version, suites, curves)) return err;
  // rfind with position 0 is a prefix test: TLS_AES_256_GCM_SHA384 stays,
  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 goes. The ChaCha20 suite lacks that prefix and is
  // matched by its full name. Unknown names do not get this far, as the call above has already
  // returned an error.
  std::erase_if(rec.cipher_suites, [](const std::string& name) {
    return name.rfind("TLS_AES_", 0) != 0 && name != "TLS_CHACHA20_POLY1305_SHA256";
  });
  return {};
}

// A record whose certificate and key follow the files the engine's TLS
// server watches; everything else stays as checked at construction.
class FileServerConfig final : public ServerTLSConfig {
 public:
  FileServerConfig(TlsConfig record, tls::ServerConfigPtr files)
      : record_(std::move(record)), files_(std::move(files)) {}
  // Ends the watching even when the owner never called Close; after an explicit Close this is a
  // second call on files_.
  ~FileServerConfig() override { (void)files_->Close(); }
  std::vector<std::string> NextProtos() const override {
    std::lock_guard lock(mu_);
    return record_.alpn;
  }
  void SetNextProtos(std::vector<std::string> protos) override {
    std::lock_guard lock(mu_);
    record_.alpn = std::move(protos);
  }
  Result<TlsConfig*> STDConfig() override {
    // Called without mu_ held, because Refresh locks it itself and one thread cannot take a
    // std::mutex twice. Edits made through the returned pointer last, since Refresh overwrites
    // only the certificate and key.
    Refresh();
    return &record_;
  }
  Error Start() override { return files_->Start(); }
  Error Close() override { return files_->Close(); }
  uint64_t Generation() override {
    Refresh();
    std::lock_guard lock(mu_);
    return generation_;
  }

 private:
  // Takes the pair in force: the engine's server swaps it whole, and only
  // once it parsed as a pair.
  void Refresh() {
    // Asked before mu_ is taken, so the watching server does not work under this lock. With no
    // configuration to be had, the old pair and generation stay.
    auto current = files_->STDConfig();
    if (!current) return;
    std::lock_guard lock(mu_);
    // Both halves must be equal to skip: a renewed certificate over the same key still counts as a
    // change. Without this return every call would raise the generation and make listeners rebuild
    // for nothing.
    if (current->certificate_pem == record_.certificate_pem && current->key_pem == record_.key_pem) return;
    record_.certificate_pem = std::move(current->certificate_pem);
    record_.key_pem = std::move(current->key_pem);
    // Raised under the same lock as the swap, so whoever reads the new number finds the new pair
    // already stored. The first swap takes it from 0 to 1.
    ++generation_;
  }

  mutable std::mutex mu_;
  TlsConfig record_;
  uint64_t generation_ = 0;
  tls::ServerConfigPtr files_;
};

}  // namespace

std::vector<uint8_t> TicketCache::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(key);
  // A copy leaves the lock, so a later Put cannot change it under the caller. Empty means no
  // ticket for this key.
  return it == tickets_.end() ? std::vector<uint8_t>() : it->second;
}

void TicketCache::Put(const std::string& key, std::vector<uint8_t> ticket) {
  std::lock_guard lock(mu_);
  // Makes room only for a new key: at 64 entries one goes and one comes, so the count stays at 64,
  // while replacing a known server's ticket evicts nothing. The entry dropped is the first in key
  // order, whatever its age.
  if (tickets_.size() >= kMaxEntries && !tickets_.contains(key)) tickets_.erase(tickets_.begin());
  tickets_[key] = std::move(ticket);
}

Result<uint16_t> ParseTLSVersion(std::string_view text) { return tls::ParseTLSVersion(text); }

Result<std::shared_ptr<ClientTLSConfig>> NewClientTLSConfig(std::string_view server_address,
                                                            const option::OutboundTLSOptions& o) {
  if (!o.enabled) return std::shared_ptr<ClientTLSConfig>();
  std::string server_name = o.server_name.empty() ? std::string(server_address) : o.server_name;
  if (server_name.empty() && !o.insecure) return Error::New("missing server_name or insecure=true");
  if (o.reality && o.reality->enabled) return Error::New("reality is not supported over QUIC");
  if (o.utls && o.utls->enabled) return Error::New("utls is not supported over QUIC");

  TlsConfig rec;
  rec.min_version = 0;
  rec.max_version = 0;
  rec.insecure = o.insecure;
  if (o.disable_sni) {
    // The transport verifies against the name it sends; without one it
    // could not check the server at all.
    if (!o.insecure) return Error::New("disable_sni over QUIC requires insecure=true");
  } else {
    rec.server_name = server_name;
  }
  if (!o.certificate_public_key_sha256.empty()) {
    // Tested before the general refusal so that a pin combined with roots gets the message about
    // the conflict.
    if (!o.certificate.empty() || !o.certificate_path.empty()) {
      return Error::New("certificate_public_key_sha256 is conflict with certificate or certificate_path");
    }
    return Error::New("certificate_public_key_sha256 is not supported over QUIC");
  }
  rec.alpn = o.alpn;
  if (auto err = ApplyCommon(rec, o.min_version, o.max_version, o.cipher_suites, o.curve_preferences)) {
    return err;
  }
  // 0x0304 is TLS 1.3, the lowest version QUIC runs on; a bound that was configured is kept.
  if (rec.min_version == 0) rec.min_version = 0x0304;
  if (rec.max_version == 0) rec.max_version = 0x0304;

  auto roots = tls::LinesOrFile(o.certificate, o.certificate_path, "read certificate");
  if (!roots) return roots.error();
  if (!roots->empty()) {
    if (tls::CountCertificates(*roots) == 0) return Errorf("failed to parse certificate:\n\n{}", *roots);
    rec.root_pem = *roots;
  }

  auto cert = tls::LinesOrFile(o.client_certificate, o.client_certificate_path, "read client certificate");
  if (!cert) return cert.error();
  auto key = tls::LinesOrFile(o.client_key, o.client_key_path, "read client key");
  if (!key) return key.error();
  // Both or neither: a lone half falls to the error below, and two empty results mean no client
  // certificate.
  if (!cert->empty() && !key->empty()) {
    if (auto err = CheckKeyPair(*cert, *key)) return Wrap(err, "parse client x509 key pair");
    rec.certificate_pem = *cert;
    rec.key_pem = *key;
  } else if (!cert->empty() || !key->empty()) {
    return Error::New("client certificate and client key must be provided together");
  }
  if (o.ech && o.ech->enabled) return Error::New("ech is not supported over QUIC");
  if (o.kernel_tx || o.kernel_rx) return Error::New("kTLS is only supported on Linux");
  return std::shared_ptr<ClientTLSConfig>(std::make_shared<STDClientConfig>(std::move(rec)));
}

Result<std::shared_ptr<ServerTLSConfig>> NewServerTLSConfig(const option::InboundTLSOptions& o) {
  if (!o.enabled) return std::shared_ptr<ServerTLSConfig>();
  if (o.acme && !o.acme->domain.empty()) {
    return Error::New("ACME is not included in this build, rebuild with ACME support to use it");
  }
  if (o.reality && o.reality->enabled) return Error::New("reality is not supported over QUIC");

  TlsConfig rec;
  rec.min_version = 0;
  rec.max_version = 0;
  rec.server_name = o.server_name;
  rec.alpn = o.alpn;
  if (auto err = ApplyCommon(rec, o.min_version, o.max_version, o.cipher_suites, o.curve_preferences)) {
    return err;
  }
  if (rec.min_version == 0) rec.min_version = 0x0304;
  if (rec.max_version == 0) rec.max_version = 0x0304;

  // Decided by the options, not by what was read: a path to an empty file counts as given and goes
  // on to the pair check instead of being reported missing or replaced by a self-signed
  // certificate.
  bool cert_given = !o.certificate.empty() || !o.certificate_path.empty();
  bool key_given = !o.key.empty() || !o.key_path.empty();
  auto cert = tls::LinesOrFile(o.certificate, o.certificate_path, "read certificate");
  if (!cert) return cert.error();
  auto key = tls::LinesOrFile(o.key, o.key_path, "read key");
  if (!key) return key.error();
  // Insecure alone is not enough: with just one half given, the other is still reported as
  // missing.
  if (!cert_given && !key_given && o.insecure) {
    auto pair = SelfSigned(o.server_name);
    if (!pair) return pair.error();
    rec.certificate_pem = pair->first;
    rec.key_pem = pair->second;
  } else {
    if (!cert_given) return Error::New("missing certificate");
    if (!key_given) return Error::New("missing key");
    if (auto err = CheckKeyPair(*cert, *key)) return Wrap(err, "parse x509 key pair");
    rec.certificate_pem = *cert;
    rec.key_pem = *key;
  }

  // The transport asks no client certificate; a configured check that could
  // not be applied would let every client in.
  bool client_auth = o.client_authentication != option::ClientAuthType::kNo ||
                     !o.client_certificate.empty() || !o.client_certificate_path.empty();
  if (client_auth) return Error::New("client authentication is not supported over QUIC");
  if (o.ech && o.ech->enabled) return Error::New("ech is not supported over QUIC");
  if (o.kernel_tx || o.kernel_rx) return Error::New("kTLS is only supported on Linux");
  return std::shared_ptr<ServerTLSConfig>(std::make_shared<STDServerConfig>(std::move(rec)));
}

Result<std::shared_ptr<ServerTLSConfig>> NewServerTLSConfig(const ContextPtr& ctx,
                                                            const std::shared_ptr<log::ContextLogger>& logger,
                                                            const option::InboundTLSOptions& options) {
  auto fixed = NewServerTLSConfig(options);
  // Errors, the null of a disabled block and inline-only options pass through unchanged; one path
  // is enough to need the watching server.
  if (!fixed || !*fixed || (options.certificate_path.empty() && options.key_path.empty())) return fixed;
  auto files = tls::NewSTDServer(ctx, logger, options);
  if (!files) return files.error();
  auto record = (*fixed)->STDConfig();
  if (!record) return record.error();
  // The record is copied out, since fixed and the object behind it go away on return.
  return std::shared_ptr<ServerTLSConfig>(std::make_shared<FileServerConfig>(**record, std::move(*files)));
}

}  // namespace corvane::vellquic
