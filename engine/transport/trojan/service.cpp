/*
 * Takes a stream from its first bytes to the handler that will own it. UpdateUsers fills the key
 * table NewConnection looks in, so it has to run before a client can be recognised. NewConnection
 * reads the key straight from the connection and the rest of the request through a buffer, then
 * ends in the handler, in Fallback or in HandleMuxConnection. The last of these repeats the
 * command and destination step for each smux stream, in a detached coroutine. The user number
 * travels in the context.
 */
#include "engine/transport/trojan/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/adapter/socket_conn.h"
#include "engine/common/mux/smux.h"

namespace corvane::trojan {

namespace {

const tarvo::ContextKey<int> kUserKey{"trojan user"};

// An error with a remark behind it: prints the cause first, and is still
// the cause for Is.
class RemarkNode final : public ErrorNode {
 public:
  RemarkNode(Error cause, std::string remark) : cause_(std::move(cause)), remark_(std::move(remark)) {}
  std::string Text() const override { return cause_.Text() + ": " + remark_; }
  // Points into cause_, which this node owns, so the pointer stays good as long as the node does.
  // Through it Is finds ErrUserExists behind "user already exists: password used by 0".
  const ErrorNode* Cause() const override { return cause_.node(); }

 private:
  Error cause_;
  std::string remark_;
};

Error WithRemark(Error cause, std::string remark) {
  return Error(std::make_shared<RemarkNode>(std::move(cause), std::move(remark)));
}

// Runs detached, with no caller to return an error to, so a failure is logged and the stream
// closed here; on success the handler has it. The parameters are values because the coroutine can
// outlive the accept loop that started it.
asio::awaitable<void> ServeMuxStream(ContextPtr ctx, adapter::StreamPtr stream, Socksaddr source,
                                     std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler,
                                     std::shared_ptr<log::ContextLogger> logger) {
  auto in = std::make_shared<bufio::BufferedStream>(stream);
  Error err;
  auto command = co_await in->ReadByte();
  if (!command) {
    err = Wrap(command.error(), "read command");
  } else {
    auto destination = co_await ReadAddress(*in);
    if (!destination) {
      err = Wrap(destination.error(), "read destination");
    } else {
      in->Compact();
      if (*command == kCommandTCP) {
        // The handler gets the buffered stream, since payload that came in the same frame as the
        // destination may already sit in its buffer. Streams carry no on_close of their own; the
        // session's covers the connection as a whole.
        handler->NewConnectionEx(ctx, in, source, *destination, {});
        co_return;
      }
      if (*command == kCommandUDP) {
        handler->NewPacketConnectionEx(ctx, std::make_shared<PacketConn>(in), source, *destination, {});
        co_return;
      }
      err = Errorf("unknown command {}", *command);
    }
  }
  logger->ErrorContext(ctx, Wrap(err, "process multiplexed stream"));
  stream->Close();
}

}  // namespace

const Error& ErrUserExists() {
  static const Error err = Error::New("user already exists");
  return err;
}

// Gives nullopt for a null context as well as for one without a user. The optional is needed
// because 0 is a valid user.
std::optional<int> UserFromContext(const ContextPtr& ctx) {
  const int* user = ctx ? ctx->Value(kUserKey) : nullptr;
  if (!user) return std::nullopt;
  return *user;
}

ContextPtr ContextWithUser(const ContextPtr& ctx, int user) { return tarvo::WithValue(ctx, kUserKey, user); }

Service::Service(std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler,
                 std::shared_ptr<adapter::UpstreamHandlerAdapterEx> fallback,
                 std::shared_ptr<log::ContextLogger> logger)
    : handler_(std::move(handler)), fallback_(std::move(fallback)), logger_(std::move(logger)) {}

Error Service::UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords) {
  std::map<int, HexKey> by_user;
  std::map<HexKey, int> by_key;
  // Stops at the end of the shorter list. With users {0, 1, 2} and passwords alpha, beta, alpha,
  // the third pass finds the key under user 0 and returns before either member is touched.
  for (size_t i = 0; i < users.size() && i < passwords.size(); ++i) {
    const int user = users[i];
    if (by_user.count(user) != 0) return ErrUserExists();
    const HexKey key = Key(passwords[i]);
    if (auto it = by_key.find(key); it != by_key.end())
      return WithRemark(ErrUserExists(), "password used by " + std::to_string(it->second));
    by_user[user] = key;
    by_key[key] = user;
  }
  users_ = std::move(by_user);
  keys_ = std::move(by_key);
  return Error();
}

asio::awaitable<Error> Service::NewConnection(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                              adapter::OnClose on_close) {
  // One read, not a loop: a client whose first read falls short of a key is
  // not Trojan, and the fallback gets what came.
  std::vector<uint8_t> head(kKeyLength);
  auto n = co_await conn->Read(head);
  // A failed read, such as the stream ending before a byte came, is returned as it is and does not
  // go to the fallback.
  if (!n) co_return n.error();
  head.resize(*n);
  if (*n < kKeyLength) {
    co_return co_await Fallback(ctx, conn, std::move(head), source, Error::New("bad request size"),
                                std::move(on_close));
  }
  // head holds exactly kKeyLength bytes here, because shorter reads have returned above.
  HexKey key;
  std::copy(head.begin(), head.end(), key.begin());
  auto user = keys_.find(key);
  if (user == keys_.end()) {
    co_return co_await Fallback(ctx, conn, std::move(head), source, Error::New("bad request"),
                                std::move(on_close));
  }
  ctx = ContextWithUser(ctx, user->second);
  // Later reads go through this buffer, which may take more from conn than the request itself.
  // Payload sent along with the request then sits in it, so the handlers must be given in and not
  // conn.
  auto in = std::make_shared<bufio::BufferedStream>(conn);
  uint8_t crlf[2];
  if (Error err = co_await in->ReadFull(crlf)) co_return Wrap(err, "skip crlf");
  auto command = co_await in->ReadByte();
  if (!command) co_return Wrap(command.error(), "read command");
  // Refusing here means an unknown command never waits for a destination, and leaves kCommandMux
  // as the one value that reaches the default case below.
  if (*command != kCommandTCP && *command != kCommandUDP && *command != kCommandMux)
    co_return Errorf("unknown command {}", *command);
  auto destination = co_await ReadAddress(*in);
  if (!destination) co_return Wrap(destination.error(), "read destination");
  if (Error err = co_await in->ReadFull(crlf)) co_return Wrap(err, "skip crlf");
  in->Compact();
  switch (*command) {
    case kCommandTCP:
      handler_->NewConnectionEx(ctx, in, source, *destination, std::move(on_close));
      co_return Error();
    case kCommandUDP:
      handler_->NewPacketConnectionEx(ctx, std::make_shared<PacketConn>(in), source, *destination,
                                      std::move(on_close));
      co_return Error();
    default:
      co_return co_await HandleMuxConnection(ctx, in, source, handler_, logger_, std::move(on_close));
  }
}

asio::awaitable<Error> Service::Fallback(ContextPtr ctx, adapter::StreamPtr conn, std::vector<uint8_t> head,
                                         Socksaddr source, Error cause, adapter::OnClose on_close) {
  if (!fallback_) co_return WithRemark(std::move(cause), "fallback disabled");
  // The cause is dropped, since handing the stream on counts as success and the caller must then
  // leave it open. The destination is empty because no request was read.
  fallback_->NewConnectionEx(std::move(ctx), std::make_shared<ReplayStream>(conn, std::move(head)), source,
                             Socksaddr(), std::move(on_close));
  co_return Error();
}

asio::awaitable<Error> HandleMuxConnection(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                           std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler,
                                           std::shared_ptr<log::ContextLogger> logger,
                                           adapter::OnClose on_close) {
  auto session = mux::smux::Session::New(conn, /*client=*/false);
  Error end;
  for (;;) {
    auto stream = co_await adapter::RunWithContext(ctx, session->Accept());
    if (!stream) {
      end = stream.error();
      break;
    }
    // A coroutine for each stream keeps one that is slow to send its command from holding up the
    // next Accept.
    asio::co_spawn((*stream)->GetExecutor(), ServeMuxStream(ctx, *stream, source, handler, logger),
                   asio::detached);
  }
  session->Close();
  on_close(adapter::ErrClosed());
  // A context that is done takes precedence over the error Accept returned.
  if (ctx->Done()) co_return ctx->Err();
  co_return end;
}

}  // namespace corvane::trojan
