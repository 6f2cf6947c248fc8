/*
 * Authenticates VLESS connections and routes them by command. NewConnection parses the request
 * through a buffered stream, looks its UUID up in the list UpdateUsers built, checks flow and
 * command, and stores the user's index in the context, where UserFromContext finds it. TCP and UDP
 * flows then go to the handler, while a mux connection is served inside the coroutine until it
 * ends.
 */
#include "engine/transport/vless/service.h"

#include "engine/transport/vless/mux_server.h"
#include "engine/transport/vless/vision.h"

namespace corvane::vless {

namespace {

const tarvo::ContextKey<int> kUserKey{"vless user"};

std::string FlowName(const std::string& flow) { return flow.empty() ? "none" : flow; }

}  // namespace

std::optional<int> UserFromContext(const ContextPtr& ctx) {
  // A null context and a context without the key both give nullopt, so callers need not tell them
  // apart.
  const int* user = ctx ? ctx->Value(kUserKey) : nullptr;
  if (!user) return std::nullopt;
  return *user;
}

Service::Service(std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler,
                 std::shared_ptr<log::ContextLogger> logger)
    : handler_(std::move(handler)), logger_(std::move(logger)) {}

// Replaces the whole list. Entries with the same UUID stay side by side, and their order matters
// because the lookup in NewConnection keeps the last match.
void Service::UpdateUsers(const std::vector<User>& users) {
  users_.clear();
  for (const auto& u : users) users_.emplace_back(tarvo::UuidFromText(u.uuid), u);
}

asio::awaitable<Error> Service::NewConnection(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                              adapter::OnClose on_close) {
  auto in = std::make_shared<bufio::BufferedStream>(conn);
  auto request = co_await ReadRequest(*in);
  if (!request) co_return request.error();
  // The later of two users with one UUID is the one.
  const User* user = nullptr;
  for (const auto& [uuid, u] : users_) {
    if (uuid == request->uuid) user = &u;
  }
  if (!user) co_return Error::New("unknown UUID: " + tarvo::FormatUuid(request->uuid));
  if (request->command == kCommandUDP && request->flow == kFlowVision)
    co_return Error::New(std::string(kFlowVision) + " flow does not support UDP");
  if (request->flow != user->flow)
    co_return Error::New("flow mismatch: expected " + FlowName(user->flow) + ", but got " +
                         FlowName(request->flow));
  if (request->command != kCommandTCP && request->command != kCommandUDP && request->command != kCommandMux)
    co_return Errorf("unknown command: {}", request->command);
  // The two flows are equal by now and Vision over UDP has been refused, so what remains is TCP or
  // mux, either plain or with Vision. Another non-empty flow name is turned down next, even when
  // client and user agree on it.
  const bool vision = request->command != kCommandUDP && user->flow == kFlowVision;
  if (request->command != kCommandUDP && !user->flow.empty() && !vision)
    co_return Error::New("unknown flow: " + user->flow);
  ctx = tarvo::WithValue(ctx, kUserKey, user->index);
  in->Compact();
  adapter::StreamPtr stream = std::make_shared<ServerConn>(in);
  if (vision) {
    auto wrapped = VisionConn::New(stream, request->uuid);
    if (!wrapped) co_return Wrap(wrapped.error(), "initialize vision");
    stream = *wrapped;
  }
  switch (request->command) {
    case kCommandTCP:
      handler_->NewConnectionEx(ctx, stream, source, request->destination, std::move(on_close));
      co_return Error();
    case kCommandUDP:
      // UDP is framed on the buffered stream itself, not on the ServerConn made above.
      handler_->NewPacketConnectionEx(ctx, PacketConn::Server(in, request->destination), source,
                                      request->destination, std::move(on_close));
      co_return Error();
    default: {
      // The response goes first: the client reads it before any frame.
      if (!vision) {
        const uint8_t response[2] = {kVersion, 0};
        if (auto n = co_await in->Write(response); !n) co_return n.error();
        stream = in;
      }
      Error end = co_await ServeMux(ctx, std::make_shared<bufio::BufferedStream>(stream), source, handler_);
      co_return Wrap(end, "mux connection closed");
    }
  }
}

}  // namespace corvane::vless
