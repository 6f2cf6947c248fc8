#pragma once
// HTTP/3 over one QUIC connection, without I/O: the session moves bytes
// between the connection's streams and nghttp3 each time Process runs. Run
// Process after the connection received data or fired a timer, and after
// calls that queue requests, responses or bodies, before the connection's
// Send. The connection must outlive the session.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "quic/connection.h"

struct nghttp3_conn;
struct nghttp3_vec;
struct nghttp3_rcbuf;

namespace tarvo::quic::h3 {

// HTTP/3 error codes used on streams and in connection closes.
enum ErrorCode : uint64_t {
  kNoError = 0x100,
  kGeneralProtocolError = 0x101,
  kInternalError = 0x102,
  kStreamCreationError = 0x103,
  kClosedCriticalStream = 0x104,
  kFrameUnexpected = 0x105,
  kFrameError = 0x106,
  kExcessiveLoad = 0x107,
  kIdError = 0x108,
  kSettingsError = 0x109,
  kMissingSettings = 0x10a,
  kRequestRejected = 0x10b,
  kRequestCancelled = 0x10c,
  kRequestIncomplete = 0x10d,
  kMessageError = 0x10e,
  kConnectError = 0x10f,
  kVersionFallback = 0x110,
};

// A stream or the whole session ended with an HTTP/3 error code; remote
// when the peer chose the code.
class H3Error : public ErrorNode {
 public:
  H3Error(uint64_t code, bool remote, std::string what = {})
      : code_(code), remote_(remote), what_(std::move(what)) {}
  std::string Text() const override;
  uint64_t code() const { return code_; }
  bool remote() const { return remote_; }

 private:
  uint64_t code_;
  bool remote_;
  std::string what_;
};

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

struct RequestHead {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  Headers headers;
};

struct ResponseHead {
  int status = 0;
  Headers headers;
};

// First value of a header, names compared without regard to case.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

struct SessionOptions {
  // Largest header section accepted from the peer.
  uint64_t max_field_section_size = 64 * 1024;
  // Received body bytes held per stream before reading from it pauses, so a
  // slow reader holds back the peer through QUIC flow control.
  size_t receive_buffer = 256 * 1024;
  // Body bytes WriteBody queues per stream before it takes fewer.
  size_t send_buffer = 256 * 1024;
};

class Session {
 public:
  // Server: sees the frame type at the head of each new bidirectional
  // stream the peer opens; returning true takes the stream over: the
  // session reads no further byte of it and never hands it to HTTP/3, and
  // the caller reads the rest straight from the connection.
  using TakeOver = std::function<bool(uint64_t stream_id, uint64_t frame_type)>;
  // Server: a request's header section arrived. The body, if any, is read
  // with ReadBody; the answer goes out with SendResponse and WriteBody.
  using RequestHandler = std::function<void(uint64_t stream_id, const RequestHead& head)>;

  static Result<std::unique_ptr<Session>> Client(Connection& conn, SessionOptions options = {});
  static Result<std::unique_ptr<Session>> Server(Connection& conn, SessionOptions options,
                                                 RequestHandler handler, TakeOver take_over = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the control and QPACK streams once the handshake is complete,
  // reads every readable stream, serves new requests and writes what HTTP/3
  // has queued. A fault of the peer closes the connection with its HTTP/3
  // code (at time now).
  void Process(Time now);

  // Client: opens a request stream and queues the header section; with
  // end_stream there is no body, else the body follows with WriteBody.
  Result<uint64_t> SendRequest(const RequestHead& head, bool end_stream);
  // Server: queues the response's header section on a request stream.
  Error SendResponse(uint64_t stream_id, const ResponseHead& head, bool end_stream);
  // Queues body bytes (and the end of the body with fin). Returns the bytes
  // taken; fewer than given while the stream's queue is full.
  Result<size_t> WriteBody(uint64_t stream_id, std::span<const uint8_t> data, bool fin);
  bool BodyWritable(uint64_t stream_id) const;

  // Client: the final response's header section, once it arrived.
  const ResponseHead* Response(uint64_t stream_id) const;
  // Reads received body bytes; fin once the peer's body ended and all of it
  // was read. 0 bytes without fin means none yet. Fails when the stream was
  // reset or the session failed.
  Result<Connection::ReadResult> ReadBody(uint64_t stream_id, std::span<uint8_t> out);
  // True when ReadBody has something to report (data, the end or an error).
  bool BodyReadable(uint64_t stream_id) const;
  // Abandons a stream: resets both directions with code and forgets it.
  void Cancel(uint64_t stream_id, uint64_t code = kRequestCancelled);
  // Forgets a stream whose body the caller will not read to the end.
  void Release(uint64_t stream_id);

  // Why the session ended, once it did (no error while it runs).
  Error error() const { return error_; }
  bool is_server() const { return server_; }
  // Request streams the session still keeps (for tests and diagnostics).
  size_t stream_count() const;

 private:
  struct Chunk {
    std::vector<uint8_t> data;
  };
  struct Stream {
    uint64_t id = 0;
    bool uni = false;
    bool peer = false;
    // Server: the frame type at the head of a new stream, not yet complete.
    bool peeking = false;
    uint8_t peek[8] = {};
    size_t peek_len = 0, peek_need = 0;
    // Receiving.
    bool read_done = false;  // FIN or reset seen on the QUIC stream
    RequestHead req;
    ResponseHead resp;
    bool head_building = false;
    uint64_t head_size = 0;  // of the section being received, as HTTP/3 counts it
    bool oversized = false;
    bool head_ready = false;
    std::vector<uint8_t> body_in;
    size_t body_in_pos = 0;
    bool body_end = false;  // the peer's message ended
    Error error;
    // Sending.
    bool has_reader = false;
    std::deque<Chunk> out;  // body bytes, handed to nghttp3 from out[handed] on
    size_t handed = 0;
    size_t front_acked = 0;  // bytes of out[0] already taken by QUIC
    size_t queued = 0;       // bytes in out not yet taken
    bool out_fin = false;
    bool write_done = false;  // FIN passed to QUIC (or the write side ended)
    bool h3_closed = false;
    bool user_done = false;
    bool taken = false;  // handed to the take-over hook's owner
  };

  Session(Connection& conn, SessionOptions options, bool server);
  Error Init();
  bool Bind();
  void Fail(int liberr);
  void FailCode(uint64_t code, std::string what);
  void AcceptStreams();
  bool ReadStreams();
  bool ReadOne(Stream& s);
  bool Feed(Stream& s, const uint8_t* data, size_t n, bool fin);
  bool Peek(Stream& s);
  bool WriteStreams();
  void MaybeClose(Stream& s);
  void RefuseOversized(Stream& s);
  void Collect();
  void Dispatch();
  Stream* Find(uint64_t id);
  const Stream* Find(uint64_t id) const;
  Error Unusable() const;

  // nghttp3 callbacks.
  static int OnAckedData(nghttp3_conn*, int64_t id, uint64_t n, void* self, void*);
  static int OnStreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* self, void*);
  static int OnData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t n, void* self, void*);
  static int OnDeferredConsume(nghttp3_conn*, int64_t, size_t, void*, void*);
  static int OnBeginHeaders(nghttp3_conn*, int64_t id, void* self, void*);
  static int OnHeader(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      uint8_t flags, void* self, void*);
  static int OnEndHeaders(nghttp3_conn*, int64_t id, int fin, void* self, void*);
  static int OnEndStream(nghttp3_conn*, int64_t id, void* self, void*);
  static int OnStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* self, void*);
  static int OnResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* self, void*);
  static int OnShutdown(nghttp3_conn*, int64_t id, void* self);
  static ptrdiff_t ReadData(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                            void* self, void*);

  Connection& qc_;
  SessionOptions options_;
  bool server_;
  nghttp3_conn* h3_ = nullptr;
  bool bound_ = false;
  RequestHandler handler_;
  TakeOver take_over_;
  std::map<uint64_t, Stream> streams_;
  // ReadStreams' list of streams to read, kept between turns.
  std::vector<uint64_t> read_ids_;
  std::vector<uint64_t> blocked_;       // streams QUIC took fewer bytes of
  std::vector<uint64_t> new_requests_;  // to hand to the handler
  std::optional<uint64_t> goaway_id_;
  uint64_t max_client_bidi_ = 0;
  Time now_ = 0;
  Error bind_error_;
  Error error_;
  int64_t local_streams_[3] = {-1, -1, -1};  // control, QPACK encoder, decoder
};

}  // namespace tarvo::quic::h3
