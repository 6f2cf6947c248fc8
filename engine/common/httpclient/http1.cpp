// HTTP/1.1 on Beast's message parser and serializer, fed by hand so any
// engine stream can carry it.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "engine/common/httpclient/client.h"

namespace corvane::httpclient::internal {

namespace http = boost::beast::http;

namespace {

// A body-too-large failure that still reads as its kind.
class BodyTooLargeNode : public ErrorNode {
 public:
  explicit BodyTooLargeNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  const ErrorNode* Cause() const override { return ErrBodyTooLarge().node(); }

 private:
  std::string text_;
};

}  // namespace

// An announced size of 0 stands for unknown, as with a chunked body or one that ends at EOF, and
// picks the second wording. With 307200 announced and a limit of 307199 the text ends in "307200
// bytes announced, at most 307199 allowed".
Error BodyTooLarge(uint64_t announced, size_t limit) {
  std::string text =
      announced
          ? fmt::format("response body too large: {} bytes announced, at most {} allowed", announced, limit)
          : fmt::format("response body too large: more than {} bytes", limit);
  return Error(std::make_shared<BodyTooLargeNode>(std::move(text)));
}

// Writes the whole request first, then alternates between feeding the parser and reading the
// stream until the message is complete. The stream is not closed here on any path; keep_alive in
// the result tells the caller whether another request may follow on it.
asio::awaitable<Result<Response>> RoundTripHTTP1(adapter::Stream& stream, const Target& target,
                                                 const Request& request) {
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(target.path);
  req.version(11);
  req.set(http::field::host, target.authority);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  // A POST or PUT without a body still goes through prepare_payload, which then states a
  // Content-Length of 0. Running it after the caller's headers lets the computed length replace
  // one given there.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req.body() = request.body;
    req.prepare_payload();
  }
  std::ostringstream out;
  out << req;
  std::string wire = std::move(out).str();
  auto written = co_await stream.Write({reinterpret_cast<const uint8_t*>(wire.data()), wire.size()});
  if (!written) co_return written.error();

  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(64 * 1024);
  parser.body_limit(request.max_body_bytes);
  // An answer to HEAD may state the length of a body that is not sent; without skip the parser
  // would wait for it.
  if (request.method == "HEAD") parser.skip(true);
  std::vector<uint8_t> buf(16 * 1024);
  std::string pending;
  bool checked_length = false;
  boost::system::error_code ec;
  bool ended_by_eof = false;
  while (!parser.is_done()) {
    bool need_more = pending.empty();
    if (!pending.empty()) {
      // put takes what it can and the rest stays in pending for the next pass. No progress without
      // an error also means reading more, or the loop would spin on the same bytes.
      size_t used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        need_more = true;
      } else if (ec == http::error::body_limit) {
        co_return BodyTooLarge(parser.content_length().value_or(0), request.max_body_bytes);
      } else if (ec) {
        co_return Error::New("malformed HTTP response: " + ec.message());
      } else if (used == 0) {
        need_more = true;
      }
    }
    if (parser.is_header_done() && !checked_length) {
      checked_length = true;
      if (auto n = parser.content_length(); n && *n > request.max_body_bytes) {
        co_return BodyTooLarge(*n, request.max_body_bytes);
      }
    }
    if (parser.is_done() || !need_more) continue;
    auto n = co_await stream.Read(buf);
    if (!n) {
      if (!n.error().Is(adapter::ErrEOF())) co_return n.error();
      // The parser may only be told of the end once it got something.
      if (!parser.got_some()) co_return Error::New("unexpected EOF");
      // A body with neither a length nor chunks ends with the connection, so EOF completes it. One
      // cut short of its stated length comes back as an error instead.
      parser.put_eof(ec);
      if (ec == http::error::body_limit) {
        co_return BodyTooLarge(0, request.max_body_bytes);
      }
      if (ec) co_return Error::New("unexpected EOF");
      ended_by_eof = true;
      break;
    }
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto& res = parser.get();
  Response out_response;
  out_response.status = int(res.result_int());
  out_response.reason = std::string(res.reason());
  out_response.protocol = "HTTP/1.1";
  // Bytes past the answer would be read as the next one's start.
  out_response.keep_alive = res.keep_alive() && !ended_by_eof && pending.empty();
  for (const auto& f : res) {
    out_response.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  out_response.body = std::move(res.body());
  co_return out_response;
}

}  // namespace corvane::httpclient::internal
