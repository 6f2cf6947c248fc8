/*
 * Runs an OpenSSL session over two memory BIOs. Fill reads ciphertext from raw_ into rbio_, the
 * library consumes it, and what it leaves in wbio_ goes through writes_ onto raw_ by way of Flush.
 * Read and Write pass through EnsureHandshake first: one coroutine runs the handshake while others
 * wait on change_, the timer that also wakes coroutines waiting for the writer. The outcome stays
 * in hs_ and hs_error_, so a failed handshake is reported again and not retried.
 */
#include "engine/common/tls/conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/socket_conn.h"
#include "engine/common/tls/ssl_context.h"

namespace corvane::tls {

namespace {

SSL* Ssl(void* p) { return static_cast<SSL*>(p); }
BIO* Bio(void* p) { return static_cast<BIO*>(p); }

// Records are at most 16 KiB plus overhead; one read takes a few whole
// ones, which a read then hands over together.
constexpr size_t kReadChunk = 4 * (16 * 1024 + 512);

}  // namespace

std::shared_ptr<StdConn> StdConn::New(adapter::StreamPtr raw, bool server, ContextSource source) {
  return std::shared_ptr<StdConn>(new StdConn(std::move(raw), server, std::move(source)));
}

// The timer expires at the largest time point, so a wait on it ends by cancel and not by time
// passing. raw_ is declared before change_ and so is already set when its executor is asked for;
// the parameter raw has been moved from by then.
StdConn::StdConn(adapter::StreamPtr raw, bool server, ContextSource source)
    : raw_(std::move(raw)),
      server_(server),
      source_(std::move(source)),
      change_(raw_->GetExecutor(), asio::steady_timer::time_point::max()) {}

// The body runs before the members are destroyed, so the session is freed while context_ and
// verify_error_, whose address NewSession received, still exist.
StdConn::~StdConn() {
  // The library owns both buffers once they are attached to the session.
  if (ssl_) SSL_free(Ssl(ssl_));
}

Error StdConn::LibraryError(const char* what) {
  // Takes the oldest queued error and drops the rest, so that a later call does not report them as
  // its own. With an empty queue, "read" gives just "tls: read".
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Errorf("tls: {}", what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Errorf("tls: {}: {}", what, buf);
}

// Cancel ends the waits pending at this moment and leaves nothing behind for later ones. State
// must therefore be changed before the call, and a woken coroutine has to check its condition
// again.
void StdConn::Notify() { change_.cancel(); }

asio::awaitable<Error> StdConn::WaitChange() {
  auto [ec] = co_await change_.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // a wake-up is a cancel; a real cancellation shows in the state
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return adapter::ErrOperationCanceled();
  co_return Error();
}

void StdConn::DrainOutput() {
  if (!wbio_) return;
  char* p = nullptr;
  // p points into the BIO's own buffer, so the bytes are pushed before the reset discards them.
  long n = BIO_get_mem_data(Bio(wbio_), &p);
  if (n <= 0) return;
  writes_.Push({reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n)});
  (void)BIO_reset(Bio(wbio_));
}

asio::awaitable<Error> StdConn::Flush() {
  // Draining happens before anything here suspends, so bytes enter the queue in the order the
  // library wrote them, whichever coroutine flushes.
  DrainOutput();
  auto wait = [this] { return WaitChange(); };
  auto wake = [this] { Notify(); };
  co_return co_await writes_.Flush(*raw_, wait, wake);
}

// Header and body counts live in members because a read may end anywhere in a record. If 8 bytes
// arrive and the header's last two are 0x01 0x2C, the body is 300 bytes, 3 of them are here, and
// record_body_left_ ends at 297.
void StdConn::Track(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (record_body_left_ > 0) {
      const size_t n = std::min(record_body_left_, bytes.size());
      record_body_left_ -= n;
      bytes = bytes.subspan(n);
      continue;
    }
    record_header_[record_header_have_++] = bytes[0];
    bytes = bytes.subspan(1);
    if (record_header_have_ == sizeof(record_header_)) {
      record_body_left_ = static_cast<size_t>(record_header_[3] << 8 | record_header_[4]);
      record_header_have_ = 0;
    }
  }
}

size_t StdConn::Buffered() const {
  if (!ssl_) return 0;
  // Adds decrypted bytes to ciphertext still in rbio_, so the sum can be above zero while no whole
  // record is ready to read.
  return static_cast<size_t>(SSL_pending(Ssl(ssl_))) + BIO_ctrl_pending(Bio(rbio_));
}

asio::awaitable<Error> StdConn::Fill() {
  if (read_eof_) co_return Error::New("unexpected EOF");
  if (in_buf_.empty()) in_buf_.resize(kReadChunk);
  std::span<uint8_t> into(in_buf_);
  // At a record boundary this asks for the 5 header bytes, after 2 of them for the other 3, and
  // then for the body. The body's length is unknown until the header is complete, so a record
  // takes at least two reads.
  if (exact_records_) {
    // The rest of the record in hand, or of its header.
    const size_t want =
        record_body_left_ > 0 ? record_body_left_ : sizeof(record_header_) - record_header_have_;
    into = into.first(std::min(want, into.size()));
  }
  auto r = co_await raw_->Read(into);
  if (!r) {
    if (r.error().Is(adapter::ErrEOF())) {
      // The library now sees the end instead of waiting for more.
      read_eof_ = true;
      BIO_set_mem_eof_return(Bio(rbio_), 0);
      co_return Error();
    }
    // Other errors, such as a passed deadline, leave read_eof_ unset, so a later call can read
    // from the stream again.
    co_return r.error();
  }
  Track(std::span(in_buf_).first(*r));
  BIO_write(Bio(rbio_), in_buf_.data(), int(*r));
  co_return Error();
}

asio::awaitable<Error> StdConn::Handshake() {
  auto context = source_();
  if (!context) co_return context.error();
  context_ = *context;
  auto ssl = context_->NewSession(&verify_error_);
  if (!ssl) co_return ssl.error();
  ssl_ = *ssl;
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);  // empty means "wait", not "end"
  SSL_set_bio(Ssl(ssl_), rbio, wbio);
  rbio_ = rbio;
  wbio_ = wbio;
  if (server_) {
    SSL_set_accept_state(Ssl(ssl_));
  } else {
    SSL_set_connect_state(Ssl(ssl_));
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, which other sessions share; a stale
    // entry would turn a plain "want read" into a failure.
    ERR_clear_error();
    int rc = SSL_do_handshake(Ssl(ssl_));
    if (rc == 1) {
      // The library may finish with its last message still in wbio_; without this flush the peer
      // would keep waiting for it.
      if (Error err = co_await Flush()) co_return err;
      co_return Error();
    }
    int e = SSL_get_error(Ssl(ssl_), rc);
    if (e == SSL_ERROR_WANT_READ) {
      // Send first, then read: the peer cannot answer a message it has not received, and both ends
      // would wait.
      if (Error err = co_await Flush()) co_return err;
      if (Error err = co_await Fill()) co_return err;
      continue;
    }
    Error err;
    // The text from the certificate checks is more exact than the library's error, so it wins. End
    // of stream is named only when the library queued no error itself.
    if (!verify_error_.empty()) {
      err = Error::New(verify_error_);
    } else if (read_eof_ && ERR_peek_error() == 0) {
      err = Error::New("tls: handshake: unexpected EOF");
    } else {
      err = LibraryError("handshake");
    }
    // The alert tells the peer why; a failure to send it changes nothing.
    (void)co_await Flush();
    co_return err;
  }
}

asio::awaitable<Error> StdConn::EnsureHandshake() {
  for (;;) {
    switch (hs_) {
      case HandshakeState::kDone:
        co_return Error();
      case HandshakeState::kFailed:
        co_return hs_error_;
      case HandshakeState::kRunning:
        // A cancelled waiter leaves with its own error and does not touch hs_; the coroutine
        // running the handshake goes on.
        if (Error err = co_await WaitChange()) co_return err;
        continue;
      case HandshakeState::kNone:
        break;
    }
    // Set before the first suspension, so a second caller finds kRunning and waits instead of
    // starting another session.
    hs_ = HandshakeState::kRunning;
    Error err = co_await Handshake();
    hs_ = err ? HandshakeState::kFailed : HandshakeState::kDone;
    hs_error_ = err;
    Notify();
    co_return err;
  }
}

asio::awaitable<Error> StdConn::HandshakeContext(ContextPtr ctx) {
  auto self = shared_from_this();
  // A context that is already done returns here with hs_ untouched, so a later call can still run
  // the handshake.
  if (ctx && ctx->Done()) co_return ctx->Err();
  Error err;
  if (ctx) {
    err = co_await adapter::RunWithContext(ctx, EnsureHandshake());
    // A handshake ended by the context reports the context's reason.
    if (err && ctx->Done()) err = ctx->Err();
  } else {
    err = co_await EnsureHandshake();
  }
  co_return err;
}

asio::awaitable<Result<size_t>> StdConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  if (Error err = co_await EnsureHandshake()) co_return err;
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(Ssl(ssl_), buf.data(), int(std::min<size_t>(buf.size(), INT32_MAX)));
    // Fetched right after SSL_read, because the Flush below may suspend and let other coroutines
    // change the error queue.
    int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(Ssl(ssl_), n);
    // Answers the library owes the peer (a key update) go out with the next
    // write, or now when nobody is writing; a read never waits for a writer.
    if (!writes_.writing && BIO_ctrl_pending(Bio(wbio_)) > 0) {
      if (Error err = co_await Flush()) co_return err;
    }
    if (n > 0) {
      // Records already taken in go out with this read too: a peer that
      // writes small records would otherwise cost a read per record.
      size_t done = size_t(n);
      while (done < buf.size() && (SSL_pending(Ssl(ssl_)) > 0 || BIO_ctrl_pending(Bio(rbio_)) > 0)) {
        ERR_clear_error();
        int more =
            SSL_read(Ssl(ssl_), buf.data() + done, int(std::min<size_t>(buf.size() - done, INT32_MAX)));
        // Usually rbio_ holds just part of a record. The bytes already gathered are returned, and
        // the next Read carries on from there.
        if (more <= 0) {
          ERR_clear_error();
          break;
        }
        done += size_t(more);
      }
      co_return done;
    }
    switch (e) {
      case SSL_ERROR_WANT_READ:
        // At end of stream Fill succeeds once, and the loop calls SSL_read again. That call fails,
        // and read_eof_ turns it into "unexpected EOF"; a close_notify received earlier gives
        // ErrEOF instead.
        if (Error err = co_await Fill()) co_return err;
        continue;
      case SSL_ERROR_ZERO_RETURN:
        co_return adapter::ErrEOF();
      default:
        if (read_eof_) co_return Error::New("unexpected EOF");
        co_return LibraryError("read");
    }
  }
}

asio::awaitable<Result<size_t>> StdConn::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  if (Error err = co_await EnsureHandshake()) co_return err;
  if (write_closed_) co_return adapter::ErrClosed();
  size_t done = 0;
  // SSL_write goes to memory and does not wait for the stream, so all of buf is encrypted into
  // wbio_ before Flush sends it. The cap keeps the length within an int: 3 GiB goes in as three
  // chunks of 1 GiB.
  while (done < buf.size()) {
    ERR_clear_error();
    int chunk = int(std::min<size_t>(buf.size() - done, 1 << 30));
    int n = SSL_write(Ssl(ssl_), buf.data() + done, chunk);
    if (n <= 0) co_return LibraryError("write");
    done += size_t(n);
  }
  if (Error err = co_await Flush()) co_return err;
  co_return done;
}

Error StdConn::CloseWrite() {
  if (write_closed_) return Error();
  write_closed_ = true;
  // Without a finished handshake there is no session to send close_notify on, so just the stream
  // is half-closed.
  if (hs_ != HandshakeState::kDone) return raw_->CloseWrite();
  ERR_clear_error();
  // This puts close_notify into wbio_; the spawned coroutine sends it, since this method cannot
  // wait.
  SSL_shutdown(Ssl(ssl_));
  ERR_clear_error();
  asio::co_spawn(raw_->GetExecutor(), FinishCloseWrite(shared_from_this()), asio::detached);
  return Error();
}

// self is a parameter, so the coroutine frame holds the connection alive after the caller lets go.
// The half-close follows the flush, or it would cut off the close_notify.
asio::awaitable<void> StdConn::FinishCloseWrite(std::shared_ptr<StdConn> self) {
  if (Error err = co_await self->Flush()) co_return;
  (void)self->raw_->CloseWrite();
}

tls::ConnectionState StdConn::ConnectionState() const {
  tls::ConnectionState s;
  if (!ssl_ || hs_ != HandshakeState::kDone) return s;
  SSL* ssl = Ssl(ssl_);
  s.handshake_complete = true;
  s.version = uint16_t(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) s.cipher_suite = SSL_CIPHER_get_protocol_id(c);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  // The protocol name has no terminating zero, so its length must be passed.
  if (alpn) s.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) s.server_name = name;
  s.did_resume = SSL_session_reused(ssl) != 0;
  auto der = [](X509* x) {
    // With a null p, i2d_X509 allocates the output itself, hence the OPENSSL_free. A failed
    // encoding yields an empty string.
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    std::string out;
    if (n > 0) out.assign(reinterpret_cast<char*>(p), size_t(n));
    OPENSSL_free(p);
    return out;
  };
  // Which side's chain holds the leaf differs between library versions:
  // take the leaf first, then the rest without it.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf) s.peer_certificates.push_back(der(leaf));
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      if (leaf && X509_cmp(x, leaf) == 0) continue;
      s.peer_certificates.push_back(der(x));
    }
  }
  return s;
}

}  // namespace corvane::tls
