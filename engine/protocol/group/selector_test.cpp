/*
 * Tests the selector against a real outbound manager filled with in-memory members. World builds
 * the context and services, Make creates a selector in it, and Await runs a coroutine to its end
 * on one shared io_context. Members keep the far ends of the pipes they open, so a test can tell
 * from there whether a change of selection closed a connection. Most tests start the selector
 * first, since only then is a member selected.
 */
#include "engine/protocol/group/selector.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/adapter/service_map.h"
#include "engine/common/bufio/pipe.h"
#include "engine/common/json.h"
#include "engine/route/conn.h"
#include "engine/testing/fakes.h"
#include "engine/testing/logger.h"

namespace corvane::group {
namespace {

using RecordingLogger = corvane::testing::CaptureLogger;

// Moves the awaited result into storage that outlives the coroutine. The optional spares T a
// default constructor.
template <typename T>
asio::awaitable<void> Into(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

// One context for the whole test: the pipes it makes live on its executor.
asio::io_context& Io() {
  // Being static, it outlives each single Await, so a pipe from one call can still be read in a
  // later one.
  static asio::io_context io;
  return io;
}

template <typename T>
T Await(asio::awaitable<T> op) {
  asio::io_context& io = Io();
  // Once run has returned for lack of work the context counts as stopped, and without a restart
  // the next run would return at once.
  io.restart();
  std::optional<T> out;
  asio::co_spawn(io, Into(std::move(op), &out), asio::detached);
  // Returns when no work is left. The result is then in place, provided the operation could
  // finish, so tests must not await a read that nothing will ever complete.
  io.run();
  return std::move(*out);
}

// A member whose dials open an in-memory pipe; the far ends stay here.
class PipeOutbound : public adapter::Outbound {
 public:
  // Supports both networks unless told otherwise; the network test passes just one.
  explicit PipeOutbound(std::string tag, std::vector<std::string> network = {"tcp", "udp"})
      : tag_(std::move(tag)), network_(std::move(network)) {}
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "pipe"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return network_; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr, std::string, Socksaddr) override {
    auto [near, far] = bufio::NewPipe(co_await asio::this_coro::executor, Socksaddr(), Socksaddr());
    // Keeping the far end serves two ends: its index tells which dial it belongs to, and reading
    // it shows whether the near end was closed.
    far_ends.push_back(far);
    co_return near;
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return Error::New("no packets here");
  }
  std::vector<adapter::StreamPtr> far_ends;

 private:
  std::string tag_;
  std::vector<std::string> network_;
};

// A member that takes whole flows itself.
class FlowTaker : public PipeOutbound, public adapter::ConnectionHandlerEx {
 public:
  using PipeOutbound::PipeOutbound;
  // Drops the stream and never calls the close callback, so a test can pass null and an empty
  // function. Only the external mark of the context is recorded.
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr, adapter::InboundContext,
                       adapter::OnClose) override {
    flows_marked_external.push_back(IsExternalConnectionFromContext(ctx));
  }
  std::vector<bool> flows_marked_external;
};

// Keeps selections in a map from group tag to member tag. With store_error set, a store fails and
// leaves the map as it was.
class FakeCacheFile : public adapter::CacheFile {
 public:
  std::string Name() const override { return "cache-file"; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::string LoadSelected(const std::string& group) override {
    auto it = stored.find(group);
    // An unknown group gives an empty string, which the selector takes as nothing stored.
    return it == stored.end() ? "" : it->second;
  }
  Error StoreSelected(const std::string& group, const std::string& selected) override {
    if (store_error) return store_error;
    stored[group] = selected;
    return {};
  }
  std::map<std::string, std::string> stored;
  Error store_error;
};

// Only records the dialers it is handed and opens nothing, so a test can inspect them or dial
// through them itself.
class FakeConnections : public adapter::ConnectionManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void CloseAll() override {}
  int Count() const override { return 0; }
  void NewConnection(ContextPtr, std::shared_ptr<adapter::Dialer> dialer, adapter::StreamPtr,
                     adapter::InboundContext, adapter::OnClose) override {
    dialers.push_back(std::move(dialer));
  }
  void NewPacketConnection(ContextPtr, std::shared_ptr<adapter::Dialer> dialer, adapter::PacketConnPtr,
                           adapter::InboundContext, adapter::OnClose) override {
    packet_dialers.push_back(std::move(dialer));
  }
  std::vector<std::shared_ptr<adapter::Dialer>> dialers;
  std::vector<std::shared_ptr<adapter::Dialer>> packet_dialers;
};

// An outbound manager holding the given members, in a context with a cache
// file when one is given.
struct World {
  // The "member" type has a factory that looks up a ready-made object by tag, so the real manager
  // ends up holding the test's own members. That factory captures this, so a World must not be
  // copied or moved while its manager is in use.
  explicit World(std::vector<adapter::OutboundPtr> members, std::shared_ptr<FakeCacheFile> cache = nullptr) {
    ctx = adapter::ContextWithServiceMap(Context::Background());
    auto registry = std::make_shared<adapter::OutboundRegistry>();
    registry->Register(
        "member", [] { return std::make_shared<option::StubOptions>(); },
        [this](const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
               adapter::OptionsPtr) -> Result<adapter::OutboundPtr> { return by_tag.at(tag); });
    auto endpoints =
        std::make_shared<adapter::EndpointManager>(logger, std::make_shared<adapter::EndpointRegistry>());
    manager = std::make_shared<adapter::OutboundManager>(logger, registry, endpoints, "");
    for (auto& m : members) {
      // Has to come before Create, whose factory finds the member with by_tag.at.
      by_tag[m->Tag()] = m;
      EXPECT_FALSE(manager->Create(ctx, nullptr, logger, m->Tag(), "member", nullptr));
    }
    // Selector::New looks up both managers at once, so they are registered before Make can be
    // called. The cache file is looked up only in Start.
    adapter::RegisterService(ctx, manager);
    adapter::RegisterService<adapter::ConnectionManager>(ctx, connections);
    if (cache) adapter::RegisterService<adapter::CacheFile>(ctx, cache);
  }
  // The tag "proxy" is also the key under which the tests expect the cache file to hold the
  // selection.
  Result<std::shared_ptr<Selector>> Make(std::vector<std::string> tags, std::string default_tag = "",
                                         bool interrupt_external = false, std::string tag = "proxy") {
    SelectorOutboundOptions o;
    o.outbounds = std::move(tags);
    o.default_tag = std::move(default_tag);
    o.interrupt_exist_connections = interrupt_external;
    return Selector::New(ctx, nullptr, logger, tag, o);
  }
  ContextPtr ctx;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<adapter::OutboundManager> manager;
  std::shared_ptr<FakeConnections> connections = std::make_shared<FakeConnections>();
  std::map<std::string, adapter::OutboundPtr> by_tag;
};

std::vector<adapter::OutboundPtr> Members(std::initializer_list<const char*> tags) {
  std::vector<adapter::OutboundPtr> out;
  for (auto* t : tags) out.push_back(std::make_shared<PipeOutbound>(t));
  return out;
}

// Goes the whole way from JSON through the registry to a working selector, so a mistyped key or a
// lost option shows up as wrong behaviour.
TEST(SelectorTest, RegistryRowReadsTheConfiguration) {
  World world(Members({"a", "b"}));
  adapter::OutboundRegistry registry;
  Register(registry);
  auto options = registry.NewOptions("selector");
  ASSERT_NE(options, nullptr);
  ASSERT_FALSE(options->Decode(world.ctx, JsonValue::parse(R"({"outbounds": ["a", "b"], "default": "b",
                                                             "interrupt_exist_connections": true})")));
  auto out = registry.CreateOutbound(world.ctx, nullptr, world.logger, "proxy", "selector", options);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  auto* s = dynamic_cast<Selector*>(out->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Dependencies(), (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(s->Start(adapter::StartStateStart));
  // The first member is "a", so "b" can only come from the decoded default.
  EXPECT_EQ(s->Now(), "b");
  // An external connection survives an ordinary change, so the count of 0 below shows that the
  // interrupt option was read as true.
  auto external = Await(s->DialContext(ContextWithIsExternalConnection(world.ctx), "tcp", Socksaddr()));
  ASSERT_TRUE(external.ok());
  ASSERT_TRUE(s->SelectOutbound("a"));
  EXPECT_EQ(s->TrackedCount(), 0u) << "interrupt_exist_connections closes external connections too";

  auto unknown = registry.NewOptions("selector");
  // "selected" is not a key of this record, and decoding must fail on it.
  EXPECT_TRUE(unknown->Decode(world.ctx, JsonValue::parse(R"({"outbounds": ["a"], "selected": "a"})")));
}

TEST(SelectorTest, NeedsMembers) {
  World world(Members({"a"}));
  auto s = world.Make({});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "missing tags");
}

// Covers the order of precedence in Start, along with its two errors.
TEST(SelectorTest, StartPicksStoredThenDefaultThenFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    std::string default_tag;
    std::optional<std::string> stored;  // with a cache file holding this
    std::string now;                    // or the start error
    bool fails = false;
  };
  // The rows pair each source of the selection with the ones it overrides. The bad default "zz"
  // appears twice: with a valid stored tag Start never looks at it, and with an empty stored tag
  // it is an error.
  const Case cases[] = {
      {"first", {"a", "b", "c"}, "", std::nullopt, "a"},
      {"default", {"a", "b", "c"}, "b", std::nullopt, "b"},
      {"stored wins over default", {"a", "b", "c"}, "b", "c", "c"},
      {"stored tag no longer a member", {"a", "b"}, "", "c", "a"},
      {"stored tag no longer a member, default", {"a", "b"}, "b", "c", "b"},
      {"stored tag saves a bad default", {"a", "b"}, "zz", "b", "b"},
      {"bad default", {"a", "b"}, "zz", "", "default outbound not found: zz", true},
      {"missing member", {"a", "x"}, "", std::nullopt, "outbound 1 not found: x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeCacheFile> cache;
    // No value means that there is no cache file at all, while an empty string means one with an
    // empty entry. Both have to fall through to the default.
    if (c.stored) {
      cache = std::make_shared<FakeCacheFile>();
      cache->stored["proxy"] = *c.stored;
    }
    // The manager knows a, b and c in each case. So "c" can be stored and known yet not be a
    // member of this selector, while "x" is unknown to the manager itself.
    World world(Members({"a", "b", "c"}), cache);
    auto s = world.Make(c.tags, c.default_tag);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->Now(), c.tags.front()) << "before start";
    Error err = (*s)->Start(adapter::StartStateStart);
    if (c.fails) {
      // For failing rows the now column holds the expected error text.
      EXPECT_EQ(err.Text(), c.now);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ((*s)->Now(), c.now);
    }
  }
}

TEST(SelectorTest, ChangeClosesWhatItDialledAndRemembersTheChoice) {
  // Runs the same steps with both settings; only the fate of the external connection differs.
  for (bool interrupt_external : {false, true}) {
    SCOPED_TRACE(interrupt_external ? "interrupting external connections" : "sparing external connections");
    auto cache = std::make_shared<FakeCacheFile>();
    World world(Members({"a", "b", "c"}), cache);
    auto made = world.Make({"a", "b", "c"}, "", interrupt_external);
    ASSERT_TRUE(made.ok());
    auto s = *made;
    ASSERT_FALSE(s->Start(adapter::StartStateStart));
    // The order of the two dials matters: the internal one becomes far_ends[0] and the external
    // one far_ends[1].
    auto internal = Await(s->DialContext(world.ctx, "tcp", Socksaddr()));
    auto external = Await(s->DialContext(ContextWithIsExternalConnection(world.ctx), "tcp", Socksaddr()));
    ASSERT_TRUE(internal.ok() && external.ok());
    EXPECT_EQ(s->TrackedCount(), 2u);

    // An unknown tag is refused and must leave both connections open.
    EXPECT_FALSE(s->SelectOutbound("nope"));
    EXPECT_TRUE(s->SelectOutbound("a"));  // already selected: nothing happens
    EXPECT_EQ(s->TrackedCount(), 2u);
    // Start chose "a" without storing it, and selecting it again stores nothing either.
    EXPECT_TRUE(cache->stored.empty());

    EXPECT_TRUE(s->SelectOutbound("c"));
    EXPECT_EQ(s->Now(), "c");
    EXPECT_EQ(cache->stored["proxy"], "c");
    // Both dials went out while "a" was selected, so their far ends are with that member and not
    // with "c".
    auto* a = static_cast<PipeOutbound*>(world.by_tag["a"].get());
    ASSERT_EQ(a->far_ends.size(), 2u);
    // The far end of a closed pipe reads the close; an open one would block.
    auto read_far = [&](size_t i) {
      std::array<uint8_t, 1> b{};
      return Await(a->far_ends[i]->Read(b)).ok();
    };
    EXPECT_FALSE(read_far(0)) << "the internal connection was closed";
    if (interrupt_external) {
      EXPECT_FALSE(read_far(1));
      // Both entries are dropped by the interrupt itself, without the test closing anything.
      EXPECT_EQ(s->TrackedCount(), 0u);
    } else {
      // The spared connection stays tracked until its own Close removes it.
      EXPECT_EQ(s->TrackedCount(), 1u);
      (*external)->Close();
      EXPECT_EQ(s->TrackedCount(), 0u) << "closing leaves the group";
    }
  }
}

// Losing the stored choice must not undo the change of selection.
TEST(SelectorTest, FailingStoreIsLoggedAndTheSelectionStands) {
  auto cache = std::make_shared<FakeCacheFile>();
  cache->store_error = Error::New("read-only");
  World world(Members({"a", "b"}), cache);
  auto s = world.Make({"a", "b"});
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Start(adapter::StartStateStart));
  EXPECT_TRUE((*s)->SelectOutbound("b"));
  EXPECT_EQ((*s)->Now(), "b");
  // Comparing the whole list also shows that nothing else was logged.
  EXPECT_EQ(world.logger->Texts(), std::vector<std::string>{"store selected: read-only"});
}

// The first member takes flows itself and the second does not, so one selector can show both
// paths.
TEST(SelectorTest, WholeFlowsGoToTheMemberOrThroughTheConnectionManager) {
  auto taker = std::make_shared<FlowTaker>("taker");
  World world({taker, std::make_shared<PipeOutbound>("plain")});
  auto made = world.Make({"taker", "plain"});
  ASSERT_TRUE(made.ok());
  auto s = *made;
  ASSERT_FALSE(s->Start(adapter::StartStateStart));
  // The stream and the callback may be empty because neither fake touches them.
  s->NewConnectionEx(world.ctx, nullptr, {}, {});
  // world.ctx carries no mark, so the true value was added by the selector on the way.
  EXPECT_EQ(taker->flows_marked_external, std::vector<bool>{true});

  ASSERT_TRUE(s->SelectOutbound("plain"));
  s->NewConnectionEx(world.ctx, nullptr, {}, {});
  s->NewPacketConnectionEx(world.ctx, nullptr, {}, {});
  // Exactly one of each: the earlier flow went straight to the taker and never reached the
  // connection manager.
  ASSERT_EQ(world.connections->dialers.size(), 1u);
  ASSERT_EQ(world.connections->packet_dialers.size(), 1u);
  // The flow's dial errors name the member that failed.
  EXPECT_EQ(route::DialerText(world.connections->dialers[0].get()), " using outbound/pipe[plain]");
  EXPECT_EQ(route::DialerText(world.connections->packet_dialers[0].get()), " using outbound/pipe[plain]");
  // The connection manager dials the member itself: the selector does not
  // track that connection, so a later change leaves the flow alone.
  auto conn = Await(world.connections->dialers[0]->DialContext(world.ctx, "tcp", Socksaddr()));
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(static_cast<PipeOutbound*>(world.by_tag["plain"].get())->far_ends.size(), 1u);
  // The dial reached the member, as its one far end shows, yet the selector lists nothing.
  EXPECT_EQ(s->TrackedCount(), 0u);
  ASSERT_TRUE(s->SelectOutbound("taker"));
  std::array<uint8_t, 1> b{};
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now());
  // The deadline has already passed, so an open pipe without data answers with the deadline error.
  // Had the change of selection closed the pipe, the read would end in a different error.
  auto r = Await((*conn)->Read(b));
  EXPECT_TRUE(r.error().Is(adapter::ErrDeadline())) << r.error().Text();
}

// The two members support one network each, so the reported network reveals which of them is
// selected.
TEST(SelectorTest, NetworkAndRealTagFollowTheSelection) {
  auto udp_only = std::make_shared<PipeOutbound>("u", std::vector<std::string>{"udp"});
  World world({udp_only, std::make_shared<PipeOutbound>("t", std::vector<std::string>{"tcp"})});
  auto inner = world.Make({"t", "u"}, "u", false, "inner");
  ASSERT_TRUE(inner.ok());
  // With nothing selected yet, both networks are reported.
  EXPECT_EQ((*inner)->Network(), (std::vector<std::string>{"tcp", "udp"})) << "before start";
  ASSERT_FALSE((*inner)->Start(adapter::StartStateStart));
  EXPECT_EQ((*inner)->Network(), std::vector<std::string>{"udp"});
  EXPECT_EQ(RealTag(**inner), "u");

  // The finished group goes into by_tag first, so that the "member" factory can hand it to the
  // manager as an ordinary outbound.
  world.by_tag["inner"] = *inner;
  ASSERT_FALSE(world.manager->Create(world.ctx, nullptr, world.logger, "inner", "member", nullptr));
  auto outer = world.Make({"inner", "t"}, "", false, "outer");
  ASSERT_TRUE(outer.ok());
  // There is neither a default nor a cache file, so the first member, the inner group, is
  // selected.
  ASSERT_FALSE((*outer)->Start(adapter::StartStateStart));
  // One level deep: the member group's tag, not its own selection.
  EXPECT_EQ(RealTag(**outer), "inner");
  // An outbound that is no group answers with its own tag.
  EXPECT_EQ(RealTag(*udp_only), "u");
}

}  // namespace
}  // namespace corvane::group
