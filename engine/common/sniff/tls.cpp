// The TLS ClientHello sniffer: OpenSSL's server handshake reads the flow's
// bytes through a read-only BIO and stops in its ClientHello callback, which
// takes the server name. The library does the record and handshake parsing,
// reassembling a hello spread over several records.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/common/sniff/sniff.h"

namespace corvane::sniff {
namespace {

struct HelloState {
  StreamReader* reader = nullptr;
  bool out_of_bytes = false;
  bool seen = false;
  Error bad_hello;
  std::string server_name;
};

int ReaderRead(BIO* bio, char* out, int len) {
  auto* state = static_cast<HelloState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto read = state->reader->Read({reinterpret_cast<uint8_t*>(out), size_t(len)});
  if (!read) {
    // Only the bytes at hand are looked at: running out means "not yet".
    state->out_of_bytes = true;
    BIO_set_retry_read(bio);
    return -1;
  }
  return int(*read);
}

// Nothing goes back to the peer.
int ReaderWrite(BIO*, const char*, int) { return -1; }

long ReaderCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int ReaderCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "sniff: %s\n", what);
  std::abort();
}

BIO_METHOD* ReaderMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sniff reader");
    if (m == nullptr || BIO_meth_set_read(m, ReaderRead) != 1 || BIO_meth_set_write(m, ReaderWrite) != 1 ||
        BIO_meth_set_ctrl(m, ReaderCtrl) != 1 || BIO_meth_set_create(m, ReaderCreate) != 1) {
      Fatal("BIO method setup failed");
    }
    return m;
  }();
  return method;
}

// The host name of a server_name extension body (RFC 6066 section 3), with
// the refusals of a strict reader: one host name, no trailing dot.
Result<std::string> ServerName(const unsigned char* p, size_t len) {
  const Error bad = Error::New("tls: invalid server_name extension");
  if (len < 2 || size_t(p[0] << 8 | p[1]) != len - 2) return bad;
  std::string name;
  for (size_t i = 2; i < len;) {
    if (len - i < 3) return bad;
    uint8_t type = p[i];
    size_t n = size_t(p[i + 1] << 8 | p[i + 2]);
    i += 3;
    if (len - i < n) return bad;
    if (type == 0) {
      if (!name.empty() || n == 0) return bad;
      name.assign(reinterpret_cast<const char*>(p + i), n);
      if (name.back() == '.') return bad;
    }
    i += n;
  }
  return name;
}

int OnClientHello(SSL* ssl, int* alert, void*) {
  auto* state = static_cast<HelloState*>(SSL_get_app_data(ssl));
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1) {
    auto name = ServerName(ext, len);
    if (!name) {
      state->bad_hello = name.error();
      *alert = SSL_AD_DECODE_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    state->server_name = std::move(*name);
  }
  state->seen = true;
  // Stop here: what follows would need a certificate and a peer to write to.
  *alert = SSL_AD_HANDSHAKE_FAILURE;
  return SSL_CLIENT_HELLO_ERROR;
}

SSL_CTX* ServerContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (c == nullptr) Fatal("SSL_CTX_new failed");
    // Any version a client may offer, old ones included: nothing is agreed.
    SSL_CTX_set_min_proto_version(c, 0);
    SSL_CTX_set_max_proto_version(c, 0);
    SSL_CTX_set_security_level(c, 0);
    SSL_CTX_set_client_hello_cb(c, OnClientHello, nullptr);
    return c;
  }();
  return ctx;
}

Error HandshakeError() {
  unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Error::New(std::string("tls: ") + (reason != nullptr ? reason : "handshake failed"));
}

}  // namespace

Error TLSClientHello(const ContextPtr&, adapter::InboundContext& metadata, StreamReader& reader) {
  HelloState state;
  state.reader = &reader;
  ERR_clear_error();
  SSL* ssl = SSL_new(ServerContext());
  BIO* bio = BIO_new(ReaderMethod());
  if (ssl == nullptr || bio == nullptr) Fatal("SSL_new failed");
  BIO_set_data(bio, &state);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, &state);
  SSL_set_accept_state(ssl);
  int rc = SSL_do_handshake(ssl);
  int ssl_error = SSL_get_error(ssl, rc);
  Error err;
  if (state.seen) {
    metadata.protocol = "tls";
    metadata.domain = state.server_name;
  } else if (state.bad_hello) {
    err = state.bad_hello;
  } else if (ssl_error == SSL_ERROR_WANT_READ && state.out_of_bytes) {
    // Cut inside a record, or at the end of one record of a hello that
    // goes on in the next: either way the rest has not arrived yet.
    err = NeedMoreData(ErrUnexpectedEOF());
  } else {
    err = HandshakeError();
  }
  SSL_free(ssl);
  ERR_clear_error();
  return err;
}

}  // namespace corvane::sniff
