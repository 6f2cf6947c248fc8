/*
 * Drives the outbound and service managers with fake components that note their start stages and
 * closes in a shared journal, so the tests can check order as well as results. A test registers
 * types with a chosen behaviour, creates components by tag, runs the stages one by one or through
 * StartAll, then compares error texts and journal entries. Error converts to true on failure,
 * which is why success is written as ASSERT_FALSE.
 */
#include "engine/adapter/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/testing/fakes.h"
#include "engine/testing/logger.h"

namespace corvane::adapter {
namespace {

using namespace testing;

// A plain options record for the fake types.
struct FakeOptions : option::Record {
  std::string note;
};

class OutboundManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // New registries drop the types of an earlier call, so a test can call this again between
    // cases. The logger and the journal are not renewed here.
    registry_ = std::make_shared<OutboundRegistry>();
    endpoint_registry_ = std::make_shared<EndpointRegistry>();
    endpoints_ = std::make_shared<EndpointManager>(logger_, endpoint_registry_);
  }

  std::shared_ptr<OutboundManager> Make(std::string default_tag = "") {
    auto m = std::make_shared<OutboundManager>(logger_, registry_, endpoints_, std::move(default_tag));
    // The fallback keeps its own copy of the journal pointer: a journal put into journal_ after
    // Make would miss what the direct outbound records.
    m->Initialize([j = journal_]() -> Result<OutboundPtr> {
      return OutboundPtr(std::make_shared<FakeOutbound>("direct", "direct", FakeBehaviour{}, j));
    });
    return m;
  }

  // Registers a type whose components behave as `b`.
  void AddType(const std::string& type, FakeBehaviour b = {}) {
    // Behaviour belongs to the type, not the tag: each component made from it gets a copy of `b`.
    // Outbounds that must differ need a type each.
    registry_->Register(
        type, [] { return std::make_shared<FakeOptions>(); },
        [b, j = journal_, type](const ContextPtr&, RouterPtr, LoggerPtr, const std::string& tag, OptionsPtr)
            -> Result<OutboundPtr> { return OutboundPtr(std::make_shared<FakeOutbound>(type, tag, b, j)); });
  }

  Error Create(OutboundManager& m, const std::string& tag, const std::string& type) {
    return m.Create(Context::Background(), nullptr, logger_, tag, type, nullptr);
  }

  Error StartAll(Lifecycle& m) {
    for (auto stage : ListStartStages()) {
      if (Error e = m.Start(stage)) return e;
    }
    return Error();
  }

  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<OutboundRegistry> registry_;
  std::shared_ptr<EndpointRegistry> endpoint_registry_;
  std::shared_ptr<EndpointManager> endpoints_;
};

// Each case creates its outbounds in list order and runs the first two stages. A cycle is reported
// as the path walked until a tag repeats: with a on b, b on c and c on b, the text starts at a
// although only b and c form the loop. A missing tag is charged to the outbound that names it:
// with a on b and b on x, that is b.
TEST_F(OutboundManagerTest, StartsInDependencyOrderOrReportsWhy) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> outbounds;  // tag, dependencies
    std::vector<std::string> started;                                         // "start" journal, in order
    std::string error;
  };
  const Case cases[] = {
      {"chain listed backwards", {{"c", {"b"}}, {"b", {"a"}}, {"a", {}}}, {"a", "b", "c"}, ""},
      {"independent keep list order", {{"x", {}}, {"y", {}}}, {"x", "y"}, ""},
      {"two-way cycle", {{"a", {"b"}}, {"b", {"a"}}}, {}, "circular outbound dependency: a -> b -> a"},
      {"cycle behind a good one",
       {{"ok", {}}, {"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}},
       {"ok"},
       "circular outbound dependency: a -> b -> c -> b"},
      {"missing detour", {{"a", {"x"}}}, {}, "dependency[x] not found for outbound[a]"},
      {"missing two levels down",
       {{"a", {"b"}}, {"b", {"x"}}},
       {},
       "dependency[x] not found for outbound[b]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest runs this once for the whole test, so each case calls it again for empty
    // registries. The journal must then be replaced before Make and AddType copy its pointer.
    SetUp();
    journal_ = std::make_shared<Journal>();
    auto m = Make();
    for (const auto& [tag, deps] : c.outbounds) {
      AddType("t-" + tag, FakeBehaviour{deps});
      ASSERT_FALSE(Create(*m, tag, "t-" + tag));
    }
    ASSERT_FALSE(m->Start(StartStateInitialize));
    Error err = m->Start(StartStateStart);
    EXPECT_EQ(err.Text(), c.error);
    std::vector<std::string> started;
    for (auto& e : journal_->events) {
      // The prefix has to stand at the very beginning, which leaves out the initialize entries;
      // cutting six characters turns "start a" into "a".
      if (e.rfind("start ", 0) == 0) started.push_back(e.substr(6));
    }
    // Checked after a failed stage too: in the case with ok, that outbound has started although
    // the cycle fails the stage.
    EXPECT_EQ(started, c.started);
  }
}

TEST_F(OutboundManagerTest, DefaultOutbound) {
  AddType("fake");
  {
    SCOPED_TRACE("nothing configured: the fallback is made, becomes default and starts");
    auto m = Make();
    // Initialize only stores the fallback: with nothing created there is no default until the
    // stages run.
    EXPECT_EQ(m->Default(), nullptr);
    ASSERT_FALSE(StartAll(*m));
    ASSERT_NE(m->Default(), nullptr);
    EXPECT_EQ(m->Default()->Tag(), "direct");
    EXPECT_TRUE(m->Outbound("direct").has_value());
  }
  {
    SCOPED_TRACE("no final: the first created");
    auto m = Make();
    ASSERT_FALSE(Create(*m, "first", "fake"));
    ASSERT_FALSE(Create(*m, "second", "fake"));
    EXPECT_EQ(m->Default()->Tag(), "first");
  }
  {
    SCOPED_TRACE("final names an endpoint");
    endpoint_registry_->Register(
        "wg", [] { return std::make_shared<FakeOptions>(); },
        [j = journal_](const ContextPtr&, RouterPtr, LoggerPtr, const std::string& tag,
                       OptionsPtr) -> Result<EndpointPtr> {
          return EndpointPtr(std::make_shared<FakeEndpoint>("wg", tag, FakeBehaviour{}, j));
        });
    ASSERT_FALSE(endpoints_->Create(Context::Background(), nullptr, logger_, "wg0", "wg", nullptr));
    auto m = Make("wg0");
    ASSERT_FALSE(Create(*m, "other", "fake"));
    // Being created first does not make "other" the default when a tag is configured.
    EXPECT_EQ(m->Default(), nullptr);
    ASSERT_FALSE(m->Start(StartStateInitialize));
    ASSERT_FALSE(m->Start(StartStateStart));
    ASSERT_NE(m->Default(), nullptr);
    EXPECT_EQ(m->Default()->Tag(), "wg0");
    ASSERT_TRUE(m->Outbound("wg0").has_value());  // found through the endpoints
  }
  {
    SCOPED_TRACE("final names nothing");
    // Cleared rather than replaced, because the "fake" type registered above still writes to this
    // journal.
    journal_->events.clear();
    auto m = Make("missing");
    ASSERT_FALSE(Create(*m, "a", "fake"));
    ASSERT_FALSE(m->Start(StartStateInitialize));
    EXPECT_EQ(m->Start(StartStateStart).Text(), "default outbound not found: missing");
    // The missing default is reported before "a" is started, not after.
    EXPECT_EQ(std::count(journal_->events.begin(), journal_->events.end(), "start a"), 0);
  }
}

TEST_F(OutboundManagerTest, CreateErrors) {
  auto m = Make();
  // No type is registered in this test, so this text shows that the empty tag is refused before
  // the type is looked up.
  EXPECT_EQ(Create(*m, "", "fake").Text(), "invalid argument");
  EXPECT_EQ(Create(*m, "x", "nonexistent").Text(), "outbound type not found: nonexistent");
}

TEST_F(OutboundManagerTest, CloseCollectsEveryFailureOnce) {
  // The second value, the start error, is empty, so these types start normally; the fourth is what
  // their Close returns.
  AddType("bad", FakeBehaviour{{}, {}, StartStateStart, Error::New("boom")});
  AddType("worse", FakeBehaviour{{}, {}, StartStateStart, Error::New("bang")});
  AddType("fine");
  auto m = Make();
  ASSERT_FALSE(Create(*m, "a", "bad"));
  ASSERT_FALSE(Create(*m, "b", "fine"));
  ASSERT_FALSE(Create(*m, "c", "worse"));
  ASSERT_FALSE(Create(*m, "d", "bad"));
  ASSERT_FALSE(StartAll(*m));
  journal_->events.clear();
  // Failures appear in creation order, and b, which closes without one, is left out.
  EXPECT_EQ(m->Close().Text(),
            "(close outbound/bad[a]: boom | close outbound/worse[c]: bang | close outbound/bad[d]: boom)");
  EXPECT_EQ(journal_->events, (std::vector<std::string>{"close a", "close b", "close c", "close d"}));
  journal_->events.clear();
  EXPECT_FALSE(m->Close());
  EXPECT_TRUE(journal_->events.empty());
  // Look-ups still answer after the close.
  EXPECT_TRUE(m->Outbound("a").has_value());
}

TEST_F(OutboundManagerTest, ReplacedComponentIsClosedAndMovesToTheEnd) {
  AddType("fake");
  auto m = Make();
  ASSERT_FALSE(Create(*m, "a", "fake"));
  ASSERT_FALSE(Create(*m, "b", "fake"));
  // No stage has run yet, so the journal checked below can hold only the close of the first "a".
  ASSERT_FALSE(Create(*m, "a", "fake"));
  auto list = m->Outbounds();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Tag(), "b");
  EXPECT_EQ(list[1]->Tag(), "a");
  // The replaced one belonged to the manager alone: it is closed at once.
  EXPECT_EQ(journal_->events, std::vector<std::string>{"close a"});
}

TEST_F(OutboundManagerTest, ComponentAddedAfterStartRunsEveryStage) {
  AddType("fake");
  AddType("broken", FakeBehaviour{{}, Error::New("no"), StartStatePostStart});
  auto m = Make();
  ASSERT_FALSE(StartAll(*m));
  // With nothing created, StartAll has taken the fallback through the stages; its entries are
  // dropped here.
  journal_->events.clear();
  ASSERT_FALSE(Create(*m, "late", "fake"));
  EXPECT_EQ(journal_->events, (std::vector<std::string>{"initialize late", "start late", "post-start late",
                                                        "finish-start late"}));
  // Create itself returns the failure of the stage, and the look-up below shows that the component
  // was not kept.
  EXPECT_EQ(Create(*m, "late2", "broken").Text(), "post-start outbound/broken[late2]: no");
  EXPECT_FALSE(m->Outbound("late2").has_value());
}

TEST(ServiceManager, StageErrorsAndCloseBeforeStart) {
  auto logger = std::make_shared<CaptureLogger>();
  auto journal = std::make_shared<Journal>();
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register(
      "svc", [] { return std::make_shared<FakeOptions>(); },
      [journal](const ContextPtr&, LoggerPtr, const std::string& tag, OptionsPtr) -> Result<ServicePtr> {
        FakeBehaviour b;
        // Here the tag picks the behaviour, so one type serves all three services.
        if (tag == "bad") b = FakeBehaviour{{}, Error::New("cannot"), StartStatePostStart};
        return ServicePtr(std::make_shared<FakeService>("svc", tag, b, journal));
      });
  ServiceManager m(logger, registry);
  EXPECT_EQ(m.Create(Context::Background(), logger, "x", "nope", nullptr).Text(),
            "outbound type not found: nope");
  ASSERT_FALSE(m.Create(Context::Background(), logger, "good", "svc", nullptr));
  ASSERT_FALSE(m.Create(Context::Background(), logger, "bad", "svc", nullptr));
  ASSERT_FALSE(m.Create(Context::Background(), logger, "after", "svc", nullptr));
  ASSERT_FALSE(m.Start(StartStateInitialize));
  ASSERT_FALSE(m.Start(StartStateStart));
  EXPECT_EQ(m.Start(StartStatePostStart).Text(), "post-start service/svc[bad]: cannot");
  EXPECT_EQ(journal->events.back(), "post-start bad");  // "after" was not started
  // The failed run used up the stage: asking for it again throws instead of returning an Error.
  EXPECT_THROW(m.Start(StartStatePostStart), std::logic_error);
}

TEST(ServiceManager, CloseBeforeStartStillClosesWhatWasCreated) {
  auto logger = std::make_shared<CaptureLogger>();
  auto journal = std::make_shared<Journal>();
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register(
      "svc", [] { return std::make_shared<FakeOptions>(); },
      [journal](const ContextPtr&, LoggerPtr, const std::string& tag, OptionsPtr) -> Result<ServicePtr> {
        return ServicePtr(std::make_shared<FakeService>("svc", tag, FakeBehaviour{}, journal));
      });
  ServiceManager m(logger, registry);
  ASSERT_FALSE(m.Create(Context::Background(), logger, "a", "svc", nullptr));
  ASSERT_FALSE(m.Create(Context::Background(), logger, "b", "svc", nullptr));
  // No stage has run, yet both services must be closed: Close may not depend on the manager having
  // started.
  EXPECT_FALSE(m.Close());
  EXPECT_EQ(journal->events, (std::vector<std::string>{"close a", "close b"}));
  EXPECT_FALSE(m.Close());
  EXPECT_EQ(journal->events.size(), 2u);
}

}  // namespace
}  // namespace corvane::adapter
