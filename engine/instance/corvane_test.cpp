/*
 * Runs an engine instance through creation, start and close with doubles in place of its core
 * objects, and checks the order of steps and the error texts. SetUp installs factories for the
 * five core contracts and registers one inbound and one outbound type, all writing to one shared
 * journal. A test fills in options or faults, calls Make, drives the instance, and then reads the
 * journal back by prefix with Steps. The core doubles also consult a shared fault table at each
 * stage and close, so a fault must be in place before its step runs, not before the double is
 * made.
 */
#include "engine/instance/corvane.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "engine/adapter/service_map.h"
#include "engine/common/pause/pause.h"
#include "engine/common/tls/config.h"
#include "engine/common/urltest/urltest.h"
#include "engine/testing/fakes.h"

namespace corvane {
namespace {

using namespace adapter;
using namespace corvane::testing;

// Failures to inject, by the journal name of the step ("post-start router",
// "close network", ...).
struct Faults {
  // Two kinds of key live here. A step name such as "close router" makes that step return the
  // stored error. "throw close router" makes Close throw instead, and then the stored text is not
  // used, just the fact that the error is set.
  std::map<std::string, Error> at;
  // A step without an entry yields a default Error, which tests as false and so means success.
  Error Get(const std::string& step) const {
    auto it = at.find(step);
    return it == at.end() ? Error() : it->second;
  }
};

// One double serves every core contract: it records its stages and closes.
template <typename Contract>
class CoreDouble : public Contract {
 public:
  // The name is the second half of each journal entry and fault key, so it must match the strings
  // the tests expect, such as "dns-router".
  CoreDouble(std::string name, std::shared_ptr<Journal> j, std::shared_ptr<Faults> f)
      : name_(std::move(name)), j_(std::move(j)), f_(std::move(f)) {}
  // Stage and name form one string that serves as both journal entry and fault key, for example
  // "post-start dns-router". The entry is added before the fault is looked up, so a stage that
  // fails still shows in the journal.
  Error Start(StartStage stage) override {
    std::string step = StageString(stage) + " " + name_;
    j_->Add(step);
    return f_->Get(step);
  }
  // The close is recorded first, so it shows even when it throws or fails. The throwing fault is
  // checked before the returned one and wins if both are set.
  Error Close() override {
    j_->Add("close " + name_);
    if (f_->Get("throw close " + name_)) throw std::runtime_error(name_ + " fell over");
    return f_->Get("close " + name_);
  }

 protected:
  std::string name_;
  std::shared_ptr<Journal> j_;
  std::shared_ptr<Faults> f_;
};

// Only the inherited stages and closes matter to the tests. The remaining methods are inert
// answers that make the class concrete, and the other core doubles follow the same pattern.
class TestRouter : public CoreDouble<Router> {
 public:
  using CoreDouble::CoreDouble;
  Error Initialize(const std::vector<option::Rule>&, const std::vector<option::RuleSet>&) override {
    return Error();
  }
  Error RouteConnection(ContextPtr, StreamPtr, InboundContext) override { return Error(); }
  void RouteConnectionEx(ContextPtr, StreamPtr, InboundContext, OnClose) override {}
  Error RoutePacketConnection(ContextPtr, PacketConnPtr, InboundContext) override { return Error(); }
  void RoutePacketConnectionEx(ContextPtr, PacketConnPtr, InboundContext, OnClose) override {}
  void AppendTracker(std::shared_ptr<ConnectionTracker>) override {}
  bool NeedFindProcess() const override { return false; }
  void ResetNetwork() override {}
  std::optional<std::shared_ptr<RuleSet>> RuleSetByTag(const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::shared_ptr<Rule>> Rules() const override { return {}; }
};

class TestDNSRouter : public CoreDouble<DNSRouter> {
 public:
  using CoreDouble::CoreDouble;
  Error Initialize(const std::vector<option::DNSRule>&) override { return Error(); }
  void ClearCache() override {}
  void ResetNetwork() override {}
  asio::awaitable<Result<std::shared_ptr<dns::Message>>> Exchange(ContextPtr, std::shared_ptr<dns::Message>,
                                                                  DNSQueryOptions) override {
    // The co_return makes this a coroutine, so the error reaches a caller that awaits the result
    // rather than coming from the call itself.
    co_return Error::New("no DNS here");
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string, DNSQueryOptions) override {
    co_return Error::New("no DNS here");
  }
};

class TestNetwork : public CoreDouble<NetworkManager> {
 public:
  using CoreDouble::CoreDouble;
  bool AutoDetectInterface() const override { return false; }
  void ResetNetwork() override {}
  void Initialize(const std::vector<std::shared_ptr<RuleSet>>&) override {}
};

class TestConnections : public CoreDouble<ConnectionManager> {
 public:
  using CoreDouble::CoreDouble;
  void CloseAll() override {}
  int Count() const override { return 0; }
  void NewConnection(ContextPtr, std::shared_ptr<Dialer>, StreamPtr, InboundContext, OnClose) override {}
  void NewPacketConnection(ContextPtr, std::shared_ptr<Dialer>, PacketConnPtr, InboundContext,
                           OnClose) override {}
};

class TestDNSTransports : public CoreDouble<DNSTransportManager> {
 public:
  using CoreDouble::CoreDouble;
  // The fallback is stored and not called, so this double never makes a transport through it.
  void Initialize(Fallback fallback) override { fallback_ = std::move(fallback); }
  Error Create(const ContextPtr&, std::shared_ptr<log::ContextLogger>, const std::string& tag,
               const std::string& type, std::shared_ptr<option::Record>) override {
    j_->Add("create dns " + type + "[" + tag + "]");
    return Error();
  }
  DNSTransportPtr Default() override { return nullptr; }
  std::optional<DNSTransportPtr> Transport(const std::string&) override { return std::nullopt; }
  std::vector<DNSTransportPtr> Transports() override { return {}; }
  Fallback fallback_;
};

// Unlike the core doubles this one has no fault table: its stages and its close succeed, and a
// failing inbound is produced in the factory instead. The word "inbound" in its entries keeps a
// tag apart from the name of a core object.
class TestInbound : public Inbound {
 public:
  TestInbound(std::string tag, std::shared_ptr<Journal> j) : tag_(tag), j_(j) {}
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "test"; }
  Error Start(StartStage stage) override {
    j_->Add(StageString(stage) + " inbound " + tag_);
    return Error();
  }
  Error Close() override {
    j_->Add("close inbound " + tag_);
    return Error();
  }
  std::string tag_;
  std::shared_ptr<Journal> j_;
};

// The registries want a factory for an options record with each type. The test types have no
// options, so an empty record is enough.
struct EmptyRecord : option::Record {};

class CorvaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreConstructors core;
    // Local copies let the lambdas below hold the journal and faults by shared pointer instead of
    // through the fixture. The registered constructors stay installed after the fixture is gone,
    // so capturing "this" would leave them with a dangling pointer.
    auto j = journal_;
    auto f = faults_;
    // The parameter pack takes whatever arguments the slot passes and ignores them, so the same
    // form of lambda fits all five signatures.
    core.dns_transport_manager = [j, f](auto&&...) -> Result<std::shared_ptr<DNSTransportManager>> {
      return std::shared_ptr<DNSTransportManager>(std::make_shared<TestDNSTransports>("dns-transport", j, f));
    };
    core.dns_router = [j, f](auto&&...) -> Result<std::shared_ptr<DNSRouter>> {
      return std::shared_ptr<DNSRouter>(std::make_shared<TestDNSRouter>("dns-router", j, f));
    };
    core.network_manager = [j, f](auto&&...) -> Result<std::shared_ptr<NetworkManager>> {
      return std::shared_ptr<NetworkManager>(std::make_shared<TestNetwork>("network", j, f));
    };
    core.connection_manager = [j, f](auto&&...) -> Result<std::shared_ptr<ConnectionManager>> {
      return std::shared_ptr<ConnectionManager>(std::make_shared<TestConnections>("connection", j, f));
    };
    core.router = [j, f](auto&&...) -> Result<std::shared_ptr<Router>> {
      return std::shared_ptr<Router>(std::make_shared<TestRouter>("router", j, f));
    };
    // The optional slots are left unset here, and an unset slot keeps what an earlier call
    // installed. The five doubles are replaced for each test, so they write to the current test's
    // journal.
    RegisterCoreConstructors(core);

    inbounds_->Register(
        "test", [] { return std::make_shared<EmptyRecord>(); },
        [j](const ContextPtr&, RouterPtr, LoggerPtr, const std::string& tag,
            OptionsPtr) -> Result<InboundPtr> {
          // The tag "bad" is the switch for a creation failure. No object is made for it, so no
          // close may appear for it either.
          if (tag == "bad") return Error::New("cannot listen");
          return InboundPtr(std::make_shared<TestInbound>(tag, j));
        });
    outbounds_->Register(
        "direct", [] { return std::make_shared<EmptyRecord>(); },
        [j](const ContextPtr& ctx, RouterPtr, LoggerPtr, const std::string& tag,
            OptionsPtr) -> Result<OutboundPtr> {
          // The context record tells where the outbound was created. With one, the entry reads "0
          // in context of 0"; without one it is just the tag, as for the fallback "direct".
          auto record = ContextFrom(ctx);
          j->Add("create outbound " + tag + (record ? " in context of " + record->outbound : ""));
          return OutboundPtr(std::make_shared<FakeOutbound>("direct", tag, FakeBehaviour{}, j));
        });
    // The endpoint, DNS transport and service registries are empty but present. The tests
    // configure no elements of those kinds, yet New refuses a context that lacks a registry it
    // checks for.
    ctx_ = ContextWithRegistries(
        corvane::Context::Background(), inbounds_, outbounds_, std::make_shared<EndpointRegistry>(),
        std::make_shared<DNSTransportRegistry>(), std::make_shared<ServiceRegistry>());
  }

  // Each box made by one test gets the same ctx_, so what is registered in its service map is
  // shared between them.
  Result<std::unique_ptr<Corvane>> Make(option::Options o) {
    Options options;
    options.options = std::move(o);
    options.context = ctx_;
    return Corvane::New(std::move(options));
  }

  // An empty tag is allowed: the engine then uses the element's index as the tag.
  static option::Inbound InboundElement(std::string tag) {
    option::Inbound e;
    e.type = "test";
    e.tag = std::move(tag);
    return e;
  }

  // Returns what follows the prefix, in journal order. Searching backwards from position 0 can
  // match only at the very start, so "start " picks "start router" as "router" but passes over
  // "post-start router".
  std::vector<std::string> Steps(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : journal_->events) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  std::shared_ptr<InboundRegistry> inbounds_ = std::make_shared<InboundRegistry>();
  std::shared_ptr<OutboundRegistry> outbounds_ = std::make_shared<OutboundRegistry>();
  ContextPtr ctx_;
};

TEST_F(CorvaneTest, EmptyConfigurationStartsInTheFixedOrderAndReportsTime) {
  // The process id keeps test processes running at the same time from sharing a log file.
  auto log_path =
      std::filesystem::temp_directory_path() / ("corvane-test-" + std::to_string(getpid()) + ".log");
  // A leftover file could already hold a matching line and let the final check pass without this
  // run having logged anything.
  std::filesystem::remove(log_path);
  option::Options o;
  o.log.emplace();
  o.log->output = log_path.string();
  o.inbounds.push_back(InboundElement("in"));
  auto box = Make(std::move(o));
  ASSERT_TRUE(box.ok()) << box.error().Text();
  // Core objects are found by their contracts, with the engine's pause state
  // and URL-test history.
  EXPECT_NE(LookupService<Router>((*box)->Context()), nullptr);
  EXPECT_NE(LookupService<OutboundManager>((*box)->Context()), nullptr);
  EXPECT_NE(LookupService<pause::Manager>((*box)->Context()), nullptr);
  EXPECT_NE(LookupService<URLTestHistoryStorage>((*box)->Context()), nullptr);

  // An Error tests as true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE((*box)->Start());
  // No outbound appears in this stage because none is configured, and the fallback is made only
  // during the start stage. The inbound comes last here and in the three later stages, after the
  // objects it relies on.
  EXPECT_EQ(Steps("initialize "), (std::vector<std::string>{"network", "dns-transport", "dns-router",
                                                            "connection", "router", "inbound in"}));
  // The order differs between stages: here the outbound and the DNS objects go ahead of the
  // network, while in post-start the network goes ahead of DNS.
  EXPECT_EQ(Steps("start "), (std::vector<std::string>{"direct", "dns-transport", "dns-router", "network",
                                                       "connection", "router", "inbound in"}));
  EXPECT_EQ(Steps("post-start "),
            (std::vector<std::string>{"direct", "network", "dns-transport", "dns-router", "connection",
                                      "router", "inbound in"}));
  // In this last stage the outbound moves from the front to just before the inbound.
  EXPECT_EQ(Steps("finish-start "),
            (std::vector<std::string>{"network", "dns-transport", "dns-router", "connection", "router",
                                      "direct", "inbound in"}));
  // The fallback direct outbound was made at start, in the root context.
  EXPECT_EQ(Steps("create outbound "), std::vector<std::string>{"direct"});

  ASSERT_FALSE((*box)->Close());
  // Inbounds close first and the network last. The core objects close in the reverse of their
  // initialize order.
  EXPECT_EQ(Steps("close "), (std::vector<std::string>{"inbound in", "direct", "router", "connection",
                                                       "dns-router", "dns-transport", "network"}));
  std::ifstream in(log_path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(log_path);
  std::smatch m;
  // The pattern wants a duration in seconds with exactly two decimals, so "(0.01s)" matches and
  // "(0.1s)" does not.
  EXPECT_TRUE(std::regex_search(text, m, std::regex(R"(Corvane started \(\d+\.\d\ds\))"))) << text;
}

TEST_F(CorvaneTest, PauseStateAndHistoryTheCallerGaveAreKept) {
  auto pause = std::make_shared<pause::Manager>();
  auto history = std::make_shared<urltest::HistoryStorage>();
  RegisterService(ctx_, pause);
  // The type is spelled out because the history must be filed under URLTestHistoryStorage, the
  // type it is looked up by, and not under its own class.
  RegisterService<URLTestHistoryStorage>(ctx_, history);
  auto box = Make(option::Options{});
  ASSERT_TRUE(box.ok()) << box.error().Text();
  // Comparing pointers shows that New kept the caller's object itself rather than replacing it
  // with one of its own.
  EXPECT_EQ(LookupService<pause::Manager>((*box)->Context()), pause);
  EXPECT_EQ(LookupService<URLTestHistoryStorage>((*box)->Context()), history);
  // Close also succeeds on an instance that was never started.
  EXPECT_FALSE((*box)->Close());
}

TEST_F(CorvaneTest, CreationFailuresNameTheElementAndCloseWhatWasMade) {
  option::Options o;
  // The elements are numbered from 0, so the failing third one is reported as inbound[2], by its
  // index and not by its tag.
  o.inbounds = {InboundElement("a"), InboundElement(""), InboundElement("bad")};
  option::Outbound out;
  out.type = "direct";
  // This outbound is configured but missing from the closes below, which shows that the inbounds
  // are created first and the failure stops the rest.
  o.outbounds = {out};
  auto box = Make(std::move(o));
  ASSERT_FALSE(box.ok());
  EXPECT_EQ(box.error().Text(), "initialize inbound[2]: cannot listen");
  // The two inbounds made before (the untagged one got its index as tag) and
  // the core objects were closed.
  EXPECT_EQ(Steps("close "), (std::vector<std::string>{"inbound a", "inbound 1", "router", "connection",
                                                       "dns-router", "dns-transport", "network"}));

  // The NTP service comes after every element, so its failure comes after theirs.
  option::Options with_ntp;
  with_ntp.inbounds = {InboundElement("bad")};
  // The inbound's error must come back whether or not an NTP constructor is installed, since
  // creation never gets that far.
  with_ntp.ntp.emplace().enabled = true;
  auto ntp_box = Make(std::move(with_ntp));
  ASSERT_FALSE(ntp_box.ok());
  EXPECT_EQ(ntp_box.error().Text(), "initialize inbound[0]: cannot listen");
}

// An NTP client that is also the clock: every TLS configuration of the engine
// reads the time through the holder registered before the components.
class FixedClockService final : public LifecycleService, public tls::TimeService {
 public:
  explicit FixedClockService(std::chrono::system_clock::time_point at) : at_(at) {}
  std::string Name() const override { return "ntp service"; }
  Error Start(StartStage) override { return Error(); }
  Error Close() override { return Error(); }
  // The returned function carries its own copy of the time, so it stays usable after the service
  // is gone.
  tls::TimeFunc GetTimeFunc() override {
    return [at = at_] { return at; };
  }

 private:
  std::chrono::system_clock::time_point at_;
};

TEST_F(CorvaneTest, ComponentsMadeBeforeTheNtpServiceFollowItsClock) {
  // A fixed moment far from the present cannot be mistaken for a reading of the local clock.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
  // Starts from the installed set and changes one slot, so the five doubles from SetUp go back in
  // as they were.
  auto core = RegisteredCoreConstructors();
  core.ntp_service = [at](auto&&...) -> Result<std::shared_ptr<LifecycleService>> {
    return std::shared_ptr<LifecycleService>(std::make_shared<FixedClockService>(at));
  };
  RegisterCoreConstructors(core);
  // The factory below writes to this by reference, so it may run only while this test body is
  // active.
  tls::TimeFunc seen_by_inbound;
  inbounds_->Register(
      "clock", [] { return std::make_shared<EmptyRecord>(); },
      [&, j = journal_](const ContextPtr& ctx, RouterPtr, LoggerPtr, const std::string& tag,
                        OptionsPtr) -> Result<InboundPtr> {
        // Asks for the clock while the inbound is being created, which is before the NTP service
        // exists. A function returned here must therefore pick up the real clock later.
        seen_by_inbound = tls::TimeFuncFromContext(ctx);
        return InboundPtr(std::make_shared<TestInbound>(tag, j));
      });
  // Without NTP the local clock stays in charge. (The boxes share one service
  // map here, so this one comes first.)
  option::Options plain;
  plain.inbounds = {InboundElement("in")};
  plain.inbounds[0].type = "clock";
  // The box is a temporary that is destroyed within this statement, before the second box is made.
  ASSERT_TRUE(Make(std::move(plain)).ok());
  EXPECT_FALSE(seen_by_inbound);

  option::Options o;
  o.inbounds = {InboundElement("in")};
  o.inbounds[0].type = "clock";
  o.ntp.emplace().enabled = true;
  auto box = Make(std::move(o));
  ASSERT_TRUE(box.ok()) << box.error().Text();
  ASSERT_TRUE(seen_by_inbound) << "no time service when the inbound was made";
  // The function was handed out before the service was created, yet it gives the service's time.
  // It must look the clock up when called and not when fetched.
  EXPECT_EQ(seen_by_inbound(), at);
}

TEST_F(CorvaneTest, OutboundsAreCreatedInTheirOwnContextWithIndexTags) {
  option::Options o;
  option::Outbound out;
  out.type = "direct";
  // Two identical outbounds without tags, so only their positions can tell them apart.
  o.outbounds = {out, out};
  auto box = Make(std::move(o));
  ASSERT_TRUE(box.ok()) << box.error().Text();
  EXPECT_EQ(Steps("create outbound "), (std::vector<std::string>{"0 in context of 0", "1 in context of 1"}));
}

TEST_F(CorvaneTest, MissingRegistriesInOrder) {
  // The service map is built by hand so that single registries can be left out. The DNS transport
  // and service registries are both missing, and the first of them must be the one named.
  auto ctx = ContextWithServiceMap(corvane::Context::Background());
  RegisterService(ctx, std::make_shared<EndpointRegistry>());
  RegisterService(ctx, inbounds_);
  RegisterService(ctx, outbounds_);
  Options options;
  options.context = ctx;
  // Options is passed as a copy because it is used again below with another context.
  auto box = Corvane::New(options);
  ASSERT_FALSE(box.ok());
  EXPECT_EQ(box.error().Text(), "missing DNS transport registry in context");
  // With no registries at all, the endpoint registry is the first one missed.
  options.context = corvane::Context::Background();
  EXPECT_EQ(Corvane::New(options).error().Text(), "missing endpoint registry in context");
}

TEST_F(CorvaneTest, CloseJoinsEveryFailureAndRunsOnce) {
  faults_->at["close router"] = Error::New("router stuck");
  faults_->at["close network"] = Error::New("monitor gone");
  auto box = Make({});
  ASSERT_TRUE(box.ok());
  ASSERT_FALSE((*box)->Start());
  // Each failure is prefixed with its step, and they are joined in closing order. The router's
  // failure does not keep the network from being closed.
  EXPECT_EQ((*box)->Close().Text(), "(close router: router stuck | close network: monitor gone)");
  // Emptying the journal makes a repeated close of any component visible after the second call.
  journal_->events.clear();
  EXPECT_EQ((*box)->Close().Text(), "file already closed");
  EXPECT_TRUE(journal_->events.empty());
}

TEST_F(CorvaneTest, StartFailureClosesTheInstance) {
  // Post-start is the third of the four stages, so the components are already running when this
  // fails.
  faults_->at["post-start dns-router"] = Error::New("no upstream");
  auto box = Make({});
  ASSERT_TRUE(box.ok());
  // The stage's error comes back with nothing added in front.
  EXPECT_EQ((*box)->Start().Text(), "no upstream");
  EXPECT_TRUE(Steps("finish-start ").empty());
  EXPECT_EQ(Steps("close ").size(), 6u);  // direct outbound and the five core objects
  // Start has already closed the instance, so the caller's own Close counts as the second one.
  EXPECT_EQ((*box)->Close().Text(), "file already closed");
}

// A fault while closing after a failed start is reported on standard error
// with where it happened, and the start error still comes back.
TEST_F(CorvaneTest, FaultWhileClosingAfterAFailedStart) {
  faults_->at["post-start dns-router"] = Error::New("no upstream");
  // The text "yes" only has to make the error non-empty. The message printed below comes from the
  // exception, "router fell over".
  faults_->at["throw close router"] = Error::New("yes");
  auto box = Make({});
  ASSERT_TRUE(box.ok());
  ::testing::internal::CaptureStderr();
  Error err = (*box)->Start();
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.Text(), "no upstream");
  // The start error is printed first, ahead of the stack and of the fault that happened while
  // closing.
  ASSERT_TRUE(printed.starts_with("no upstream\n")) << printed;
  EXPECT_TRUE(printed.ends_with("\npanic on early start: router fell over\n")) << printed;
  // Between the two lines, the frames of the stack, one per line.
  EXPECT_GE(std::count(printed.begin(), printed.end(), '\n'), 4) << printed;
}

TEST_F(CorvaneTest, OptionalServersAndDebugRefusals) {
  struct Case {
    const char* name;
    std::function<void(option::Options&)> edit;
    std::string error;  // "" : New succeeds
  };
  // Each emplace makes a part present with default values, which separates "present but empty"
  // from "absent". A v2ray API without a listen address passes, while oom_killer is refused for
  // being set at all, even to false. Store names are case-sensitive: "system" is accepted and
  // "System" is not.
  const Case cases[] = {
      {"v2ray api with a listen address",
       [](option::Options& o) { o.experimental.emplace().v2ray_api.emplace().listen = "127.0.0.1:8080"; },
       "create v2ray-server: invalid argument"},
      {"v2ray api without listen", [](option::Options& o) { o.experimental.emplace().v2ray_api.emplace(); },
       ""},
      {"empty cache file part", [](option::Options& o) { o.experimental.emplace().cache_file.emplace(); },
       ""},
      {"legacy oom killer, even false",
       [](option::Options& o) { o.experimental.emplace().debug.emplace().oom_killer = false; },
       "legacy oom_killer in debug options is removed, use oom-killer service instead"},
      {"system certificate store", [](option::Options& o) { o.certificate.emplace().store = "system"; }, ""},
      {"unknown certificate store", [](option::Options& o) { o.certificate.emplace().store = "System"; },
       "unknown certificate store: System"},
      {"certificate store without a PEM",
       [](option::Options& o) { o.certificate.emplace().certificate = {"not a certificate"}; },
       "initializing certificate store: invalid certificate PEM strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::Options o;
    c.edit(o);
    auto box = Make(std::move(o));
    // Success is mapped to the empty string, so one comparison covers both outcomes and the error
    // is read only when there is one.
    EXPECT_EQ(box.ok() ? "" : box.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace corvane
