/*
 * Authenticates VMess requests on accepted connections and hands the resulting flows to a handler.
 * NewConnection matches the first 16 bytes against the AEAD users' ciphers, then against a table
 * of precomputed legacy hashes, has ReadAead or ReadLegacy decrypt the header, and picks the
 * stream, datagram or multiplex path by its command. UpdateUsers builds the user lists and the
 * first table and has to run before Start, whose background task refreshes the table in place at
 * that moment. A user's place in the list given to UpdateUsers links the AEAD entries, the legacy
 * table and the stored keys.
 */
#include "engine/transport/vmess/service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "engine/transport/vless/mux_server.h"

namespace corvane::vmess {

namespace {

const tarvo::ContextKey<int> kUserKey{"vmess user"};
constexpr int64_t kWindow = 120;  // seconds either way

int64_t UnixSeconds(const TimeFunc& time) {
  const auto now = time ? time() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// The length is passed explicitly so that zero bytes inside the hash stay part of the key.
std::string Key(const Bytes16& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace

// The legacy hashes of every alter ID for every second of a window, built
// whole and swapped in, so that a reader sees the old table or the new one.
struct Service::Legacy {
  struct Entry {
    int position;
    int64_t time;
  };
  using Table = std::unordered_map<std::string, Entry>;

  TimeFunc time;
  // Holds just the users with alter IDs, so a position is no index into this vector; `cmd_keys`
  // has an entry for every user and can be indexed by it.
  std::vector<std::pair<int, std::vector<Uuid>>> ids;  // position, alter IDs
  std::vector<Bytes16> cmd_keys;                       // by position

  // Guards the table, its bounds and `last_build`; the members above are filled before the first
  // build.
  mutable std::mutex mu;
  std::shared_ptr<const Table> table;
  int64_t from = 0, to = 0, last_build = 0;

  // Both ends are included: 120 s either way gives 241 entries per alter ID. The hashing runs
  // without the lock, so lookups wait only for the swap.
  void Build(int64_t start, int64_t end, int64_t now) {
    auto t = std::make_shared<Table>();
    for (const auto& [position, alters] : ids) {
      for (const auto& id : alters) {
        for (int64_t s = start; s <= end; ++s) (*t)[Key(LegacyAuth(id, s))] = {position, s};
      }
    }
    std::lock_guard lock(mu);
    table = std::move(t);
    from = start;
    to = end;
    last_build = now;
  }
  // The refresh: from the previous build's moment to 120 s ahead.
  void Refresh() {
    const int64_t now = UnixSeconds(time);
    int64_t start;
    {
      std::lock_guard lock(mu);
      start = last_build;
    }
    // Built at 1000 and refreshed at 1010, the table covers 1000 to 1130; the next refresh at 1020
    // moves that to 1010 to 1140.
    Build(start, now + kWindow, now);
  }
  // The pointer copied under the lock keeps this table alive while it is searched, even if Build
  // swaps in another; the entry is returned by value for the same reason.
  std::optional<Entry> Find(const Bytes16& auth) const {
    std::shared_ptr<const Table> t;
    {
      std::lock_guard lock(mu);
      t = table;
    }
    if (!t) return std::nullopt;
    auto it = t->find(Key(auth));
    if (it == t->end()) return std::nullopt;
    return it->second;
  }
};

std::optional<int> UserFromContext(const ContextPtr& ctx) {
  const int* user = ctx ? ctx->Value(kUserKey) : nullptr;
  if (!user) return std::nullopt;
  return *user;
}

Service::Service(std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler, ServiceOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

Service::~Service() { Close(); }

// Everything is built in locals first, so an invalid alter ID returns with the previous users
// still in force.
Error Service::UpdateUsers(const std::vector<User>& users) {
  auto legacy = std::make_shared<Legacy>();
  legacy->time = options_.time;
  std::vector<AeadUser> aead;
  for (size_t i = 0; i < users.size(); ++i) {
    if (users[i].alter_id < 0 || users[i].alter_id > 65535)
      return Errorf("invalid alterId for user {}: {}", i, users[i].alter_id);
    const Uuid uuid = tarvo::UuidFromText(users[i].uuid);
    const Bytes16 cmd_key = CmdKey(uuid);
    aead.push_back({static_cast<int>(i), cmd_key, std::make_shared<AuthIDCipher>(cmd_key)});
    legacy->cmd_keys.push_back(cmd_key);
    if (users[i].alter_id > 0)
      legacy->ids.emplace_back(static_cast<int>(i), AlterIDs(uuid, users[i].alter_id));
  }
  users_ = users;
  aead_users_ = std::move(aead);
  if (!legacy->ids.empty()) {
    const int64_t now = UnixSeconds(options_.time);
    legacy->Build(now - kWindow, now + kWindow, now);
  }
  legacy_ = std::move(legacy);
  return Error();
}

// Without alter IDs there is nothing to refresh and no timer is made. The task shares ownership of
// the timer and the table, and ends when a cancelled wait yields an error code.
Error Service::Start(asio::any_io_executor executor) {
  if (!legacy_ || legacy_->ids.empty()) return Error();
  timer_ = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(
      executor,
      [timer = timer_, legacy = legacy_]() -> asio::awaitable<void> {
        for (;;) {
          timer->expires_after(std::chrono::seconds(10));
          auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          legacy->Refresh();
        }
      },
      asio::detached);
  return Error();
}

Error Service::Close() {
  if (timer_) {
    // The timer lives on its executor's thread; the task ends there.
    asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
    // A later Close, such as the destructor's, then finds nothing to do; the posted lambda holds
    // its own reference.
    timer_.reset();
  }
  return Error();
}

std::pair<int64_t, int64_t> Service::LegacyWindow() const {
  if (!legacy_) return {0, 0};
  std::lock_guard lock(legacy_->mu);
  return {legacy_->from, legacy_->to};
}

void Service::RefreshLegacy() {
  if (legacy_ && !legacy_->ids.empty()) legacy_->Refresh();
}

// Looks up and records under one lock, so two connections with the same ID cannot both pass. An ID
// recorded at 1000 still counts at 1120 and is dropped by a call at 1121; a repeat does not renew
// its time.
bool Service::SeenRecently(const Bytes16& auth_id, int64_t now) {
  std::lock_guard lock(seen_mu_);
  while (!seen_order_.empty() && seen_order_.front().first < now - kWindow) {
    auto it = seen_.find(seen_order_.front().second);
    if (it != seen_.end() && it->second == seen_order_.front().first) seen_.erase(it);
    seen_order_.pop_front();
  }
  const std::string key = Key(auth_id);
  if (seen_.count(key)) return true;
  seen_[key] = now;
  seen_order_.emplace_back(now, key);
  return false;
}

asio::awaitable<Result<ServerSession>> Service::ReadAead(bufio::BufferedStream& in, const AeadUser& user,
                                                         const Bytes16& auth_id) {
  uint8_t sealed_length[18];
  uint8_t nonce[8];
  if (Error err = co_await in.ReadFull(sealed_length)) co_return Wrap(err, "read header length");
  if (Error err = co_await in.ReadFull(nonce)) co_return Wrap(err, "read header nonce");
  auto length = OpenHeaderLength(user.cmd_key, auth_id, sealed_length, nonce);
  if (!length) co_return Error::New("bad request: header length does not open");
  // The sealed length counts plaintext only, so the tag is added here. OpenHeader decrypts in
  // place, which is why the parser then reads the first `*length` bytes of this buffer.
  std::vector<uint8_t> sealed(static_cast<size_t>(*length) + Aead::kTag);
  if (Error err = co_await in.ReadFull(sealed)) co_return Wrap(err, "read header");
  if (!OpenHeader(user.cmd_key, auth_id, nonce, sealed))
    co_return Error::New("bad request: header does not open");
  auto header = ParseRequestHeader(std::span(sealed).first(*length));
  if (!header) co_return Wrap(header.error(), "bad request");
  co_return ServerSession{std::move(*header), true, nullptr};
}

// The length lies inside the encrypted header, so the header is read and decrypted in steps that
// stop at its end, leaving the body in `in`.
asio::awaitable<Result<ServerSession>> Service::ReadLegacy(bufio::BufferedStream& in, int position,
                                                           int64_t time) {
  CfbStream cfb(legacy_->cmd_keys[static_cast<size_t>(position)], LegacyHeaderIV(time), false);
  std::vector<uint8_t> plain;
  for (;;) {
    auto length = RequestHeaderLength(plain);
    if (length && *length <= plain.size()) break;
    // The part through the command takes 1 + 16 + 16 + 5 = 38 bytes. While the length is still
    // unknown, the next steps go to 41 and, for a domain, 42.
    const size_t target = length ? *length : plain.size() < 38 ? 38 : plain.size() < 41 ? 41 : 42;
    const size_t at = plain.size();
    plain.resize(target);
    if (Error err = co_await in.ReadFull(std::span(plain).subspan(at))) co_return Wrap(err, "read header");
    // The cipher state runs on from piece to piece, so each byte must pass through once and in
    // order.
    cfb.Apply(std::span(plain).subspan(at), plain.data() + at);
  }
  auto header = ParseRequestHeader(plain);
  if (!header) co_return Wrap(header.error(), "bad request");
  co_return ServerSession{std::move(*header), false, nullptr};
}

asio::awaitable<Error> Service::NewConnection(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                              adapter::OnClose on_close) {
  auto in = std::make_shared<bufio::BufferedStream>(conn, kReadBuffer);
  const bool any_legacy = legacy_ && !legacy_->ids.empty();
  // The kind of user is not known yet, so one user with alter IDs lowers the minimum for all
  // connections.
  const size_t min = any_legacy ? kMinLegacyRequest : kMinAEADRequest;
  if (options_.header_protection) {
    auto first = co_await in->Peek(1);
    if (!first) co_return first.error();
    // Protection wants the minimum to be there once the first byte is, and refuses a request that
    // trickles in; the other branch waits for it.
    if (in->Buffered() < min) co_return Error::New("bad header");
  } else {
    auto head = co_await in->Peek(min);
    if (!head) co_return head.error();
  }
  Bytes16 auth_id;
  if (Error err = co_await in->ReadFull(auth_id)) co_return err;

  // Empty means no user matched; a held error means one matched but its header failed, and that
  // does not fall through to the legacy lookup.
  std::optional<Result<ServerSession>> session;
  int position = -1;
  for (const auto& user : aead_users_) {
    auto time = user.auth->Open(auth_id);
    if (!time) continue;
    const int64_t now = UnixSeconds(nullptr);
    if (*time < now - kWindow || *time > now + kWindow) co_return Error::New("bad timestamp");
    // Checked only once a user's cipher has opened the ID, so unknown IDs take no room in the
    // record.
    if (SeenRecently(auth_id, now)) co_return Error::New("replayed request");
    position = user.position;
    session = co_await ReadAead(*in, user, auth_id);
    break;
  }
  if (!session && any_legacy) {
    if (auto entry = legacy_->Find(auth_id)) {
      position = entry->position;
      session = co_await ReadLegacy(*in, entry->position, entry->time);
    }
  }
  if (!session) co_return Error::New("bad request");
  if (!*session) co_return session->error();
  ServerSession s = std::move(**session);
  // The body must come from this same buffer, which may already hold bytes that arrived with the
  // header.
  s.in = in;
  switch (s.request.security) {
    case kSecurityLegacy:
    case kSecurityAes128Gcm:
    case kSecurityChaCha20Poly1305:
    case kSecurityNone:
    case kSecurityZero:
      break;
    default:
      co_return Errorf("unknown security type: {}", s.request.security);
  }
  ctx = tarvo::WithValue(ctx, kUserKey, users_[static_cast<size_t>(position)].index);
  // Copied out first, because `s` is moved from in the same call that passes the destination.
  const Socksaddr destination = s.request.destination;
  switch (s.request.command) {
    case kCommandTCP:
      handler_->NewConnectionEx(ctx, NewServerConn(std::move(s)), source, destination, std::move(on_close));
      co_return Error();
    case kCommandUDP:
      // Without option bits the body has no chunks, and a datagram needs its own chunk to keep its
      // bounds.
      if (s.request.option == 0) co_return Error::New("bad packet connection");
      handler_->NewPacketConnectionEx(ctx, NewServerPacketConn(std::move(s)), source, destination,
                                      std::move(on_close));
      co_return Error();
    case kCommandMux: {
      auto stream = std::make_shared<bufio::BufferedStream>(NewServerConn(std::move(s)), 32768);
      // Awaited here, so for this command NewConnection returns only when the multiplexed session
      // ends.
      Error end = co_await vless::ServeMux(ctx, stream, source, handler_);
      co_return Wrap(end, "mux connection closed");
    }
    default:
      co_return Errorf("unknown command: {}", s.request.command);
  }
}

}  // namespace corvane::vmess
