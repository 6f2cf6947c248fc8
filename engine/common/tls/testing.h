/*
 * Lets TLS tests run in one process over real loopback sockets with certificates made on the spot.
 * A test hands its coroutine to Loop::Run, which drives the io_context until the work ends or time
 * runs out; inside, MakeTcpPair supplies two connected streams and ReadAll drains one. Authority
 * keeps its root as PEM and parses it again for each leaf it signs, so tests handle only text. The
 * remaining helpers turn such PEM into other forms or record log lines for later checks.
 */
#pragma once
// What the TLS tests share: a loop that runs one test coroutine, loopback
// stream pairs, a small certificate authority and a logger that keeps lines.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/socket_conn.h"
#include "engine/log/logger.h"

namespace corvane::tls::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// GoogleTest's ASSERT macros use a plain return, which a coroutine does not allow. This one uses
// co_return without a value, so it fits coroutines of awaitable<void>, and it ends only the
// coroutine it stands in.
#define CO_ASSERT_TRUE(c)           \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

// A view, not a copy: the string must outlive the span.
inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class Loop {
 public:
  // Returns void because ASSERT_TRUE needs it. Call it once per Loop: an io_context that has run
  // out of work stays stopped until restarted, and nothing here restarts it.
  void Run(asio::awaitable<void> body, std::chrono::seconds limit = 20s) {
    bool done = false;
    asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
      done = true;
      // Rethrown from the completion handler, the exception leaves run_for and reaches the test.
      if (e) std::rethrow_exception(e);
    });
    ioc.run_for(limit);
    // run_for also returns when the limit passes or no work is left, so only the flag tells
    // whether the body finished.
    ASSERT_TRUE(done) << "test coroutine did not finish";
  }
  asio::io_context ioc;
};

struct TcpPair {
  adapter::StreamPtr client, server;
};

inline asio::awaitable<TcpPair> MakeTcpPair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which local_endpoint then reports to the client.
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(asio::make_strand(ex));
  asio::ip::tcp::socket server(asio::make_strand(ex));
  // Connecting before accepting does not deadlock: the acceptor is already listening, and the
  // system completes the connection from its backlog.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  co_await acceptor.async_accept(server, asio::use_awaitable);
  co_return TcpPair{adapter::NewTcpStream(std::move(client)), adapter::NewTcpStream(std::move(server))};
}

// Reads until the stream ends; the end's error goes to *end.
inline asio::awaitable<std::string> ReadAll(adapter::StreamPtr s, Error* end) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      *end = r.error();
      // Every failed read ends the loop, an orderly end of stream included. What arrived before it
      // is still returned, and the caller judges *end, which must not be null.
      co_return out;
    }
    out.append(reinterpret_cast<char*>(buf.data()), *r);
  }
}

struct Pem {
  std::string cert, key;
};

// Certificates for tests: P-256 keys, valid from an hour ago for a day.
class Authority {
 public:
  explicit Authority(const std::string& name = "Test Root") { ca_ = Issue(name, nullptr, true, false, {}); }
  const Pem& ca() const { return ca_; }
  // A leaf for `name` (a DNS name, or an address literal) signed by this authority.
  Pem Leaf(const std::string& name, bool client = false) const {
    // The name serves as both common name and subject alternative name.
    return Issue(name, &ca_, false, client, name);
  }
  // A leaf that signs itself.
  static Pem SelfSigned(const std::string& name) { return Issue(name, nullptr, false, false, name); }

 private:
  // Without a parent the certificate is signed with its own new key. Results of the OpenSSL calls
  // are not checked, so the arguments must be valid.
  static Pem Issue(const std::string& cn, const Pem* parent, bool ca, bool client, const std::string& san) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    static long serial = 1;
    // The counter is shared by all authorities, so certificates made one after another in a
    // process differ in serial; the first gets 2.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* issuer = x;
    EVP_PKEY* signer = key;
    X509* parent_cert = nullptr;
    EVP_PKEY* parent_key = nullptr;
    if (parent) {
      BIO* b = BIO_new_mem_buf(parent->cert.data(), int(parent->cert.size()));
      parent_cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      b = BIO_new_mem_buf(parent->key.data(), int(parent->key.size()));
      parent_key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      issuer = parent_cert;
      signer = parent_key;
    }
    // When self-signed, issuer is x itself, so the subject name has to be set before this copies
    // it.
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> exts;
    if (ca) {
      exts = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
    } else {
      exts = {{NID_basic_constraints, "critical,CA:FALSE"},
              {NID_ext_key_usage, client ? "clientAuth" : "serverAuth"}};
      if (!san.empty()) {
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(san.c_str());
        exts.push_back({NID_subject_alt_name, (ip ? "IP:" : "DNS:") + san});
        ASN1_OCTET_STRING_free(ip);
      }
    }
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      // Adds a copy, at the end of the list for -1, so e is still ours to free.
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
    // The signature covers the names, dates, key and extensions, so it comes after all of them.
    X509_sign(x, signer, EVP_sha256());
    BIO* cb = BIO_new(BIO_s_mem());
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, x);
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(cb, &p);
    Pem out;
    out.cert.assign(p, size_t(n));
    n = BIO_get_mem_data(kb, &p);
    out.key.assign(p, size_t(n));
    BIO_free(cb);
    BIO_free(kb);
    X509_free(x);
    EVP_PKEY_free(key);
    // Both are null when there was no parent, which the OpenSSL free functions accept.
    X509_free(parent_cert);
    EVP_PKEY_free(parent_key);
    return out;
  }
  Pem ca_;
};

// The SHA-256 of a PEM certificate's SubjectPublicKeyInfo.
inline std::string SpkiDigest(const std::string& cert_pem) {
  BIO* b = BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, hence the OPENSSL_free below.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  unsigned char md[32];
  EVP_Digest(der, size_t(n), md, nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(x);
  // Raw bytes, not hex: the 32-byte form VerifyPublicKeySHA256 compares.
  return std::string(reinterpret_cast<char*>(md), 32);
}

// Newlines are dropped, and a final one adds no empty line: "a\nb\n" gives "a" and "b", as at
// reaches 4, the size, after the second.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

class CapturingLogger final : public log::ContextLogger {
 public:
  bool Enabled(uint8_t) const override { return true; }
  void Log(const ContextPtr&, uint8_t, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  // Returns a copy, so Count and Contains search without holding the lock and logging can go on
  // meanwhile.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view text) const {
    size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::tls::testing
