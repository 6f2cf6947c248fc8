/*
 * Checks how TransportManager registers, orders, starts, replaces and closes DNS servers, with
 * fake servers next to the real fake-IP one. Make builds a manager over a fresh registry, Create
 * feeds it one server at a time, and StartAll walks it through the start stages. The factories
 * append each fake to made_ and its start to order_, so tests read creation order from one and
 * start order from the other. An Error converts to true on failure, which is why success is
 * written as ASSERT_FALSE.
 */
#include "engine/dns/transport_manager.h"

#include <gtest/gtest.h>

#include "engine/dns/testing/transport.h"
#include "engine/dns/transport/fakeip/fakeip.h"
#include "engine/testing/coro.h"
#include "engine/dns/testing/server.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"

namespace corvane::dns {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;

// Servers made by the registry: type "fake" with dependencies written into
// the tag ("a>b" depends on b), "fakeip" the real fake-IP server, "local"
// for the fallback.
class TransportManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<TransportManager> Make(std::string final_tag) {
    auto registry = std::make_shared<adapter::DNSTransportRegistry>();
    auto make_fake = [this](const std::string& type) {
      return [this, type](const ContextPtr&, adapter::LoggerPtr, const std::string& tag,
                          adapter::OptionsPtr options) -> Result<adapter::DNSTransportPtr> {
        std::vector<std::string> deps;
        // Dependencies travel in the path list of the hosts options. The fallback server is
        // created with null options, for which dynamic_cast gives null, so its list stays empty.
        if (auto* o = dynamic_cast<option::HostsDNSServerOptions*>(options.get())) deps = o->path;
        auto t = std::make_shared<FakeTransport>(
            tag, [](const Message& q) { return AnswerWith(q, {"10.0.0.1"}); }, std::chrono::milliseconds(0),
            type, deps);
        // Called with the tag of the server being started; order_ is thus the real start order,
        // which can differ from the order in made_.
        t->on_start = [this](const std::string& started) { order_.push_back(started); };
        made_.push_back(t);
        return adapter::DNSTransportPtr(t);
      };
    };
    registry->Register(
        "fake", [] { return std::make_shared<option::HostsDNSServerOptions>(); }, make_fake("fake"));
    registry->Register(
        "local", [] { return std::make_shared<option::HostsDNSServerOptions>(); }, make_fake("local"));
    adapter::RegisterWithoutRouter<option::FakeIPDNSServerOptions>(*registry, "fakeip", fakeip::NewTransport);
    auto m = std::make_shared<TransportManager>(log_, registry, std::move(final_tag));
    // The manager falls back on this for its default when no server was created, as the empty
    // manager in DependenciesStartFirstAndFallbackDefault shows.
    m->Initialize([registry, ctx = rt_.ctx, log = log_] {
      return registry->CreateDNSTransport(ctx, log, "local", "local", nullptr);
    });
    return m;
  }
  // deps reach only the fake servers; a fakeip server ignores them and gets a fixed IPv4 range
  // instead.
  Error Create(TransportManager& m, const std::string& tag, const std::string& type,
               std::vector<std::string> deps = {}) {
    std::shared_ptr<option::Record> options;
    if (type == "fakeip") {
      auto o = std::make_shared<option::FakeIPDNSServerOptions>();
      o->inet4_range = *Prefix::Parse("198.18.0.0/15");
      options = o;
    } else {
      auto o = std::make_shared<option::HostsDNSServerOptions>();
      o->path = std::move(deps);
      options = o;
    }
    return m.Create(rt_.ctx, log_, tag, type, options);
  }
  Error StartAll(TransportManager& m) {
    for (auto stage : adapter::ListStartStages()) {
      if (Error err = m.Start(stage)) return err;
    }
    return {};
  }

  Runtime rt_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::vector<std::shared_ptr<FakeTransport>> made_;
  std::vector<std::string> order_;
};

TEST_F(TransportManagerTest, StartFailures) {
  struct Server {
    std::string tag, type;
    std::vector<std::string> deps;
  };
  // A case fails either in its last Create or in start, not in both: a non-empty create_error ends
  // the case before StartAll.
  struct Case {
    const char* name;
    std::string final_tag;
    std::vector<Server> servers;
    std::string create_error;  // of the last Create
    std::string start_error;
  } cases[] = {
      {"final names nobody", "x", {{"a", "fake", {}}}, "", "default DNS server not found: x"},
      {"depends on itself", "", {{"a", "fake", {"a"}}}, "", "circular server dependency: a -> a"},
      {"depend on each other",
       "",
       {{"a", "fake", {"b"}}, {"b", "fake", {"a"}}},
       "",
       "circular server dependency: a -> b -> a"},
      {"missing dependency", "", {{"a", "fake", {"x"}}}, "", "dependency[x] not found for server[a]"},
      {"fake-IP first without final", "", {{"f", "fakeip", {}}}, "default server cannot be fakeip", ""},
      {"two fake-IP servers",
       "a",
       {{"a", "fake", {}}, {"f", "fakeip", {}}, {"g", "fakeip", {}}},
       "multiple fakeip server are not supported",
       ""},
  };
  for (const auto& c : cases) {
    auto m = Make(c.final_tag);
    Error created;
    // Only the last result is kept, so the server meant to be refused has to come last in its
    // list: g is third in the case with two fake-IP servers, after a and f.
    for (const auto& s : c.servers) created = Create(*m, s.tag, s.type, s.deps);
    if (!c.create_error.empty()) {
      EXPECT_EQ(created.Text(), c.create_error) << c.name;
      continue;
    }
    ASSERT_FALSE(created) << c.name << ": " << created.Text();
    EXPECT_EQ(StartAll(*m).Text(), c.start_error) << c.name;
    m->Close();
  }
}

TEST_F(TransportManagerTest, DependenciesStartFirstAndFallbackDefault) {
  auto m = Make("");
  ASSERT_FALSE(Create(*m, "a", "fake", {"b"}));
  ASSERT_FALSE(Create(*m, "b", "fake"));
  ASSERT_FALSE(StartAll(*m));
  EXPECT_EQ(order_, (std::vector<std::string>{"b", "a"}));
  // a is the default as the first server created, although b started before it.
  EXPECT_EQ(m->Default()->Tag(), "a");

  auto empty = Make("");
  ASSERT_FALSE(StartAll(*empty));
  ASSERT_TRUE(empty->Default());
  EXPECT_EQ(empty->Default()->Tag(), "local");
  EXPECT_EQ(empty->Default()->Type(), "local");
  EXPECT_FALSE(empty->Close());
  EXPECT_FALSE(empty->Close());
}

// A server created again under its tag replaces the old one: before start it
// is dropped unclosed and the new one goes to the end; after start the new
// one is started and the old one closed. A replaced default or fake-IP
// server hands its role on.
TEST_F(TransportManagerTest, ReplacementByTag) {
  auto m = Make("");
  ASSERT_FALSE(Create(*m, "a", "fake"));
  ASSERT_FALSE(Create(*m, "b", "fake"));
  ASSERT_FALSE(Create(*m, "f", "fakeip"));
  // Keeps the first a alive past its replacement, so that its close counter can still be read.
  auto old_a = made_[0];
  auto old_f = m->FakeIPServer();
  ASSERT_FALSE(Create(*m, "a", "fake"));
  EXPECT_EQ(old_a->closes.load(), 0);
  auto list = m->Transports();
  ASSERT_EQ(list.size(), 3u);
  // The order was a, b, f and is now b, f, a. The default still follows the tag a rather than
  // passing to b, which now comes first.
  EXPECT_EQ(list.back()->Tag(), "a");
  EXPECT_EQ(m->Default(), list.back());

  ASSERT_FALSE(StartAll(*m));
  auto started_a = made_.back();
  ASSERT_FALSE(Create(*m, "a", "fake"));
  EXPECT_EQ(started_a->closes.load(), 1);
  EXPECT_EQ(m->Default(), made_.back());
  EXPECT_EQ(order_.back(), "a");
  EXPECT_TRUE(log_->Has("updated default server to a"));

  // f may be replaced by another fakeip server because it holds that role itself; b below may not,
  // because the role is f's.
  ASSERT_FALSE(Create(*m, "f", "fakeip"));
  ASSERT_TRUE(m->FakeIPServer());
  EXPECT_NE(m->FakeIPServer(), old_f);
  // A refused replacement keeps the server that was there.
  EXPECT_EQ(Create(*m, "b", "fakeip").Text(), "multiple fakeip server are not supported");
  EXPECT_TRUE(m->Transport(std::string("b")));
  // b, f and a: the refused server added nothing and removed nothing.
  EXPECT_EQ(m->Count(), 3u);
}

}  // namespace
}  // namespace corvane::dns
