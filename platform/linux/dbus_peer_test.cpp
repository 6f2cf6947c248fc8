// Our bus client against a private dbus-daemon, with dbus-send as the other
// party where it can be one, and a service of our own where a name must answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/testing/process.h"
#include "platform/dns_servers.h"
#include "platform/linux/dbus.h"
#include "platform/testing/dbus_fixture.h"

namespace tarvo::platform::dbus {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every call built here goes to the bus daemon itself, which answers without any service, so GetId
// below also serves to check that a connection still works.
Message BusCall(std::string member, std::vector<Value> body = {}) {
  return Message::MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             std::move(member), std::move(body));
}

// A name on the bus whose method calls `answer` handles on a thread of its
// own: a reply to send, or nothing to leave the caller waiting.
class Service {
 public:
  using Answer = std::function<std::optional<Message>(const Message&)>;
  // Sets bus_ and starts the thread only once the name is owned, so a failed setup shows as ok()
  // being false and leaves nothing to join.
  Service(const std::string& name, Answer answer) : answer_(std::move(answer)) {
    auto bus = Connection::OpenSystem(seconds(10));
    if (!bus) return;
    // Flag 4 asks the bus not to queue us behind another owner, and answer 1 means we are the
    // primary owner. The signature is tested before body[0] so that an empty body is never
    // indexed.
    auto got = (*bus)->Call(BusCall("RequestName", {Value::String(name), Value::Uint32(4)}), seconds(10));
    if (!got || got->Signature() != "u" || got->body[0].number != 1) return;
    bus_ = std::move(*bus);
    // Started last, when every member is constructed. From here on the connection belongs to this
    // thread alone, as Connection allows only one thread at a time.
    thread_ = std::thread([this] {
      while (!stop_) {
        // The short wait bounds how long the loop takes to notice stop_. An empty result is just a
        // timeout and goes round again, while an error ends the thread.
        auto m = bus_->Receive(milliseconds(50));
        if (!m) return;
        if (!*m || (*m)->type != MessageType::kMethodCall) continue;
        {
          // Recorded before the answer is sent, so a caller that already holds its reply is sure
          // to find its call in calls().
          std::lock_guard lock(mu_);
          calls_.push_back(**m);
        }
        if (auto reply = answer_(**m)) {
          // The caller matches a reply to its call by serial, and the bus routes it by the
          // sender's unique name. Both are filled in here so that answers need only a type and a
          // body.
          reply->reply_serial = (*m)->serial;
          reply->destination = (*m)->sender;
          (void)bus_->Send(std::move(*reply), seconds(10));
        }
      }
    });
  }
  // The join must come before the members go: the thread uses bus_, answer_, mu_ and calls_, and
  // destroying a joinable std::thread terminates the process.
  ~Service() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return bus_ != nullptr; }
  // Returns a copy taken under the lock, so a test can inspect it while the thread goes on
  // appending.
  std::vector<Message> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  static Message Return(std::vector<Value> body = {}) {
    Message m;
    m.type = MessageType::kMethodReturn;
    m.body = std::move(body);
    return m;
  }

 private:
  Answer answer_;
  std::unique_ptr<Connection> bus_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Message> calls_;
};

class DbusPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << "dbus-daemon unavailable";
    if (tarvo::testing::Run("command -v dbus-send").first != 0) GTEST_SKIP() << "dbus-send unavailable";
  }
  // Gives the exit status and the output. The variable points dbus-send at the private daemon, and
  // stderr is merged in so that error replies can be matched in the text too.
  std::pair<int, std::string> DbusSend(const std::string& args) {
    return tarvo::testing::Run("DBUS_SYSTEM_BUS_ADDRESS='" + bus_.address() + "' dbus-send --system " + args +
                               " 2>&1");
  }
  platform::testing::DbusFixture bus_;
};

TEST_F(DbusPeer, SignalFromDbusSendIsDelivered) {
  auto c = Connection::OpenSystem(seconds(10));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->unique_name().rfind(":1.", 0), 0u) << (*c)->unique_name();
  // An Error is true when something failed, hence ASSERT_FALSE. The match has to be in place
  // before the signal is sent, since the bus does not replay earlier signals.
  ASSERT_FALSE((*c)->AddMatch("type='signal',interface='org.example.Test'", seconds(10)));
  auto sent = DbusSend("--type=signal /org/example org.example.Test.Ping string:hello int32:-3 array:byte:1,2");
  ASSERT_EQ(sent.first, 0) << sent.second;
  for (;;) {
    auto m = (*c)->Receive(seconds(10));
    ASSERT_TRUE(m.ok()) << m.error().Text();
    ASSERT_TRUE(m->has_value()) << "no signal within 10 s";
    if ((*m)->member != "Ping") continue;  // the bus's own NameAcquired comes first
    const Message& s = **m;
    EXPECT_EQ(s.type, MessageType::kSignal);
    EXPECT_EQ(s.path, "/org/example");
    EXPECT_EQ(s.interface, "org.example.Test");
    // Fatal on mismatch, because the lines below index three body values: a string, an int32 and a
    // byte array.
    ASSERT_EQ(s.Signature(), "siay");
    EXPECT_EQ(s.body[0].text, "hello");
    // On the wire -3 is 0xfffffffd, kept zero-extended in number as 4294967293; AsInt32 narrows it
    // back to the signed value.
    EXPECT_EQ(s.body[1].AsInt32(), -3);
    EXPECT_EQ(s.body[2].text, std::string("\x01\x02"));
    break;
  }
}

TEST_F(DbusPeer, OurRepliesAndErrorsAsOtherClientsReadThem) {
  // Captured by reference in the service's lambda, so it is declared before echo and outlives the
  // service thread.
  const uint8_t addr[] = {192, 0, 2, 1};
  Service echo("org.example.Echo", [&](const Message& call) -> std::optional<Message> {
    if (call.member == "Fail") {
      Message e;
      e.type = MessageType::kError;
      e.error_name = "org.example.Error.Nope";
      e.body = {Value::String("no such thing")};
      return e;
    }
    return Service::Return({Value::String("pong " + (call.body.empty() ? "" : call.body[0].text)),
                            Value::Array("(iay)", {Value::Struct({Value::Int32(2), Value::Bytes(addr)})}),
                            Value::Variant(Value::Bool(true))});
  });
  ASSERT_TRUE(echo.ok());
  auto out = DbusSend("--print-reply --dest=org.example.Echo /org/example org.example.Echo.Ping string:x");
  ASSERT_EQ(out.first, 0) << out.second;
  EXPECT_NE(out.second.find("string \"pong x\""), std::string::npos) << out.second;
  EXPECT_NE(out.second.find("int32 2"), std::string::npos) << out.second;
  // The bytes 192, 0, 2, 1 in hex, with the exact indentation dbus-send gives an array nested in a
  // struct inside an array.
  EXPECT_NE(out.second.find("array of bytes [\n            c0 00 02 01\n         ]"), std::string::npos)
      << out.second;
  EXPECT_NE(out.second.find("variant       boolean true"), std::string::npos) << out.second;
  out = DbusSend("--print-reply --dest=org.example.Echo /org/example org.example.Echo.Fail");
  EXPECT_NE(out.first, 0);
  EXPECT_NE(out.second.find("Error org.example.Error.Nope: no such thing"), std::string::npos) << out.second;

  // And our own calls, through the daemon to our own service.
  auto c = Connection::OpenSystem(seconds(10));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto reply = (*c)->Call(Message::MethodCall("org.example.Echo", "/org/example", "org.example.Echo", "Ping",
                                              {Value::String("y")}),
                          seconds(10));
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  ASSERT_EQ(reply->Signature(), "sa(iay)v");
  EXPECT_EQ(reply->body[0].text, "pong y");
  auto failed = (*c)->Call(Message::MethodCall("org.example.Echo", "/org/example", "org.example.Echo", "Fail"),
                           seconds(10));
  ASSERT_FALSE(failed.ok());
  // Call turns an error reply into an error carrying the text from its body, not the error name
  // org.example.Error.Nope.
  EXPECT_EQ(failed.error().Text(), "no such thing");
  // Nobody owns this name, so the daemon itself sends the error; only the name is looked for in
  // its wording.
  auto missing = (*c)->Call(Message::MethodCall("org.example.Absent", "/", "org.example.Absent", "X"), seconds(10));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("org.example.Absent"), std::string::npos) << missing.error().Text();
}

TEST_F(DbusPeer, AReplyThatNeverComesTimesOutAndTheConnectionGoesOn) {
  Service silent("org.example.Silent", [](const Message&) { return std::nullopt; });
  ASSERT_TRUE(silent.ok());
  auto c = Connection::OpenSystem(seconds(10));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto start = std::chrono::steady_clock::now();
  auto reply = (*c)->Call(Message::MethodCall("org.example.Silent", "/", "org.example.Silent", "Wait"),
                          milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Text(), "no reply: connection timed out");
  EXPECT_GE(took, milliseconds(300));
  // A call that timed out must not spoil the stream: the next one still has to find its own reply.
  auto id = (*c)->Call(BusCall("GetId"), seconds(10));
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->Signature(), "s");
}

TEST_F(DbusPeer, TheBusGoingAwayEndsWaitsWithAnError) {
  auto c = Connection::OpenSystem(seconds(10));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::atomic<bool> ended{false};
  // Written by the waiter and read only after join, so it needs no lock.
  Result<std::optional<Message>> got = std::optional<Message>();
  std::thread waiter([&] {
    // Whatever the bus sent first, then the end of the stream.
    do {
      // A negative timeout waits for ever, so only the end of the stream can release this thread;
      // if that went unnoticed, the join below would hang.
      got = (*c)->Receive(milliseconds(-1));
    } while (got.ok() && got->has_value());
    ended = true;
  });
  // Gives the waiter time to be blocked in Receive when the daemon stops.
  std::this_thread::sleep_for(milliseconds(100));
  bus_.StopDaemon();
  waiter.join();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "the bus closed the connection");
  // Using the connection from this thread is allowed only because the waiter has been joined.
  auto reply = (*c)->Call(BusCall("GetId"), seconds(1));
  EXPECT_FALSE(reply.ok());
  auto again = Connection::OpenSystem(seconds(1));
  ASSERT_FALSE(again.ok());
}

// The resolver side of the DNS servers: what ListDnsAdapters reads and what
// SetLinkDnsServers and FlushSystemDnsCache ask, against a stand-in resolver.
TEST_F(DbusPeer, ResolverPropertyAndMethods) {
  const uint8_t v4[] = {192, 0, 2, 53};
  const uint8_t v6[] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Three bytes fit neither a 4-byte IPv4 nor a 16-byte IPv6 address.
  const uint8_t odd[] = {1, 2, 3};
  // Any Get receives the server list whatever property it names; the arguments are checked
  // afterwards from the recorded calls. Everything else gets an empty return, which is enough for
  // the flush and both link setters.
  Service resolved("org.freedesktop.resolve1", [&](const Message& call) -> std::optional<Message> {
    if (call.interface == "org.freedesktop.DBus.Properties" && call.member == "Get") {
      std::vector<Value> servers = {
          Value::Struct({Value::Int32(1), Value::Int32(AF_INET), Value::Bytes(v4)}),
          Value::Struct({Value::Int32(1), Value::Int32(AF_INET6), Value::Bytes(v6)}),
          // Not an address of its family: skipped.
          Value::Struct({Value::Int32(1), Value::Int32(AF_INET), Value::Bytes(odd)}),
      };
      return Service::Return({Value::Variant(Value::Array("(iiay)", std::move(servers)))});
    }
    return Service::Return();
  });
  ASSERT_TRUE(resolved.ok());

  auto adapters = ListDnsAdapters({.resolv_conf = "/nonexistent", .ask_resolved = true});
  ASSERT_TRUE(adapters.ok()) << adapters.error().Text();
  bool found = false;
  for (const auto& a : *adapters) {
    if (a.index != 1) {
      EXPECT_TRUE(a.dns_servers.empty()) << a.name;
      continue;
    }
    found = true;
    // Three entries were sent and two remain, in the order sent, as the malformed one is dropped.
    ASSERT_EQ(a.dns_servers.size(), 2u) << a.name;
    EXPECT_EQ(a.dns_servers[0].String(), "192.0.2.53");
    // fe80::1 is link-local and means nothing without its interface, so the entry's index must
    // arrive as the zone.
    EXPECT_EQ(a.dns_servers[1].zone(), 1u);
  }
  EXPECT_TRUE(found);

  ASSERT_FALSE(FlushSystemDnsCache());
  auto v6addr = IPAddr::Parse("2001:db8::53");
  ASSERT_TRUE(v6addr);
  ASSERT_FALSE(SetLinkDnsServers(7, {IPAddr::From4({192, 0, 2, 1}), *v6addr}));
  auto calls = resolved.calls();
  // One Get from the listing, one FlushCaches, and two calls from SetLinkDnsServers: the servers
  // first, then the domains.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].member, "Get");
  ASSERT_EQ(calls[0].Signature(), "ss");
  EXPECT_EQ(calls[0].body[0].text, "org.freedesktop.resolve1.Manager");
  EXPECT_EQ(calls[0].body[1].text, "DNS");
  EXPECT_EQ(calls[1].member, "FlushCaches");
  EXPECT_EQ(calls[1].Signature(), "");
  EXPECT_EQ(calls[2].member, "SetLinkDNS");
  // The structs here hold only family and address, because the link is the leading argument; the
  // property read above has the index inside each struct, as (iiay).
  ASSERT_EQ(calls[2].Signature(), "ia(iay)");
  EXPECT_EQ(calls[2].body[0].AsInt32(), 7);
  ASSERT_EQ(calls[2].body[1].items.size(), 2u);
  EXPECT_EQ(calls[2].body[1].items[0].items[0].AsInt32(), AF_INET);
  // The explicit length is needed because the second byte is zero and would end a plain C string
  // after 0xc0.
  EXPECT_EQ(calls[2].body[1].items[0].items[1].text, std::string("\xc0\x00\x02\x01", 4));
  EXPECT_EQ(calls[2].body[1].items[1].items[0].AsInt32(), AF_INET6);
  EXPECT_EQ(calls[2].body[1].items[1].items[1].text.size(), 16u);
  EXPECT_EQ(calls[3].member, "SetLinkDomains");
  ASSERT_EQ(calls[3].Signature(), "ia(sb)");
  EXPECT_EQ(calls[3].body[0].AsInt32(), 7);
  ASSERT_EQ(calls[3].body[1].items.size(), 1u);
  // The root domain marked as routing-only steers lookups for all names to this link's servers.
  EXPECT_EQ(calls[3].body[1].items[0].items[0].text, ".");
  EXPECT_TRUE(calls[3].body[1].items[0].items[1].AsBool());
}

// No Service is started here, so the daemon's own error comes back, prefixed with the operation
// that failed.
TEST_F(DbusPeer, NoResolverOnTheBus) {
  EXPECT_EQ(FlushSystemDnsCache().Text(),
            "flush DNS caches: The name org.freedesktop.resolve1 was not provided by any .service files");
  // An empty server list is still sent to the bus, as the daemon's error shows.
  EXPECT_EQ(SetLinkDnsServers(7, {}).Text(),
            "set link DNS: The name org.freedesktop.resolve1 was not provided by any .service files");
}

}  // namespace
}  // namespace tarvo::platform::dbus
