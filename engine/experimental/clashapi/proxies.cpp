// The outbounds and groups as dashboards show them, selection, delay tests,
// and a DNS query through the engine's DNS router.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/async_event.h"
#include "engine/adapter/service_map.h"
#include "engine/common/urltest/urltest.h"
#include "engine/constant/proxy.h"
#include "engine/dns/ldns_record.h"
#include "engine/experimental/clashapi/server.h"
#include "engine/protocol/dns/message.h"
#include "engine/protocol/group/selector.h"

namespace corvane::clashapi {
namespace {

namespace asio = boost::asio;

// The limit holds for one group test; two requests running at once have ten workers each.
constexpr size_t kMaxGroupProbes = 10;

// An answer without a body, for 405 and 204. The deferred routes also use it to fill
// Outcome::response, while the answer itself is what their coroutine returns.
Response Status(const Request& req, http::status status) {
  Response res(status, req.version());
  res.keep_alive(req.keep_alive());
  return res;
}

std::optional<Outcome> Whole(Response res) { return Outcome{std::move(res), nullptr, nullptr}; }

// Proxy information goes out as the encoder made it: no line feed, no JSON
// content type.
Response RawJSON(const Request& req, const std::string& dumped) {
  Response res(http::status::ok, req.version());
  std::string body = AnswerJSON(dumped);
  // Removes the line feed that AnswerJSON puts at the end; its escapes for < > & stay in the body.
  body.pop_back();
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  return res;
}

// A signed decimal that fits T; anything else (empty included) is none.
template <typename T>
std::optional<T> ParseSigned(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "300" gives 300, while "300ms", "+300" and " 300" give none.
  // A value too large for T also gives none, such as "40000" for int16_t.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A link beginning "http://" is dropped: the built-in one is tested instead.
std::string TestLink(const Request& req) {
  // Decoded before the prefix is checked, so a link sent as http%3A%2F%2F... is dropped as well.
  std::string link = QueryValue(req.target(), "url");
  return link.starts_with("http://") ? std::string() : link;
}

// Builds the entry for one outbound, with keys in the order they are added here. Groups get "now"
// and "all" on top; for other outbounds these keys are absent rather than empty.
nlohmann::ordered_json ProxyInfo(const adapter::Outbound& outbound, adapter::URLTestHistoryStorage& history) {
  nlohmann::ordered_json info;
  info["type"] = outbound.Type() == "block" ? std::string("Reject")
                                            : std::string(constant::ProxyDisplayName(outbound.Type()));
  info["name"] = outbound.Tag();
  auto networks = outbound.Network();
  info["udp"] = std::find(networks.begin(), networks.end(), "udp") != networks.end();
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  // At most one record is listed, the one in the storage. Without it "history" is still sent, as
  // an empty array.
  if (auto h = history.LoadURLTestHistory(adapter::OutboundTag(outbound))) {
    records.push_back(
        nlohmann::ordered_json{{"time", trafficontrol::FormatTime(h->time)}, {"delay", h->delay}});
  }
  info["history"] = std::move(records);
  if (auto group = dynamic_cast<const adapter::OutboundGroup*>(&outbound)) {
    info["now"] = group->Now();
    info["all"] = group->All();
  }
  return info;
}

// The probes of one group test: members tested by at most ten workers.
struct GroupProbes {
  struct Item {
    std::string tag;
    std::string real_tag;
    adapter::OutboundPtr outbound;
  };
  // Filled before the first worker is spawned and only read after that, so the workers use it
  // without the mutex.
  std::vector<Item> items;
  // Index of the next item to claim. It runs past items.size() at the end, since each worker makes
  // one last claim that fails.
  std::atomic<size_t> next{0};
  // Workers that have not finished yet; the one that brings it to zero wakes the waiting request.
  std::atomic<size_t> running{0};
  // Guards result, which the workers fill.
  std::mutex mu;
  std::map<std::string, uint16_t> result;
  tarvo::AsyncEvent done;
  explicit GroupProbes(asio::any_io_executor executor) : done(std::move(executor)) {}
};

// One of several workers draining the same item list. It runs detached, so it takes its arguments
// by value and shares ownership of the probes, history and logger instead of relying on its
// caller's frame.
asio::awaitable<void> GroupProbeWorker(std::shared_ptr<GroupProbes> probes, ContextPtr ctx, std::string link,
                                       std::shared_ptr<adapter::URLTestHistoryStorage> history,
                                       std::shared_ptr<log::ContextLogger> logger) {
  // fetch_add gives each index to exactly one worker. With 12 items and 10 workers, the first ten
  // claims get 0 to 9, the next two get 10 and 11, and later claims end their worker's loop.
  for (size_t i; (i = probes->next.fetch_add(1)) < probes->items.size();) {
    const auto& item = probes->items[i];
    auto delay = co_await urltest::URLTest(ctx, link, item.outbound);
    if (!delay) {
      if (logger) logger->Debug("outbound ", item.tag, " unavailable: ", delay.error());
      // A failed member loses its old history record and is left out of the result; the worker
      // goes on with the next item.
      history->DeleteURLTestHistory(item.real_tag);
      continue;
    }
    if (logger) logger->Debug("outbound ", item.tag, " available: ", *delay, "ms");
    history->StoreURLTestHistory(item.real_tag, {std::chrono::system_clock::now(), *delay});
    // Taken after the co_await and released at the end of this pass, so the mutex is never held
    // while the coroutine is suspended.
    std::lock_guard lock(probes->mu);
    probes->result[item.tag] = *delay;
  }
  // fetch_sub returns the value before the subtraction, so 1 means this was the last worker.
  if (probes->running.fetch_sub(1) == 1) probes->done.Notify();
}

// Gets the text of each record by packing it to wire form and parsing that again, then joining the
// data fields with blanks. If either step fails, the record is still listed, with empty "data".
nlohmann::ordered_json RecordList(const std::vector<dns::RR>& section) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& rr : section) {
    std::string data;
    if (auto wire = dns::PackRR(rr)) {
      if (auto record = dns::Record::FromWire(*wire)) {
        for (const auto& field : record->RdataText()) {
          if (!data.empty()) data += ' ';
          data += field;
        }
      }
    }
    // Keys in byte order: "TTL" sorts before the lower-case ones.
    list.push_back(
        nlohmann::ordered_json{{"TTL", rr.ttl}, {"data", data}, {"name", rr.name}, {"type", rr.type}});
  }
  return list;
}

}  // namespace

// Serves the full list at /proxies, one entry or a selection at /proxies/NAME, and a delay test at
// /proxies/NAME/delay. The path must be "/proxies" or begin with "/proxies/", because the prefix
// is cut off by length alone. An empty optional means there is no such route.
std::optional<Outcome> Server::Proxies(const Request& req, std::string_view path) {
  auto outbounds = Outbounds();
  if (path == "/proxies") {
    if (req.method() != http::verb::get) return Whole(Status(req, http::status::method_not_allowed));
    std::vector<adapter::OutboundPtr> all =
        outbounds ? outbounds->Outbounds() : std::vector<adapter::OutboundPtr>{};
    auto ctx = ctx_.lock();
    if (auto endpoints = ctx ? adapter::LookupService<adapter::EndpointManager>(ctx) : nullptr) {
      // Endpoints come after the outbounds, so if both use one tag, the endpoint's entry replaces
      // the outbound's in the table below.
      for (auto& e : endpoints->Endpoints()) all.push_back(e);
    }
    auto default_outbound = outbounds ? outbounds->Default() : nullptr;
    const std::string default_tag = default_outbound ? default_outbound->Tag() : "";
    nlohmann::ordered_json proxies = nlohmann::ordered_json::object();
    std::vector<std::string> global_all;
    for (const auto& o : all) {
      // The table is keyed by tag, so an outbound without one has no place in it.
      if (o->Tag().empty()) continue;
      proxies[o->Tag()] = ProxyInfo(*o, *history_);
      const std::string type = o->Type();
      if (type != "direct" && type != "block" && type != "dns") global_all.push_back(o->Tag());
    }
    // Moves the default to the front and keeps the others in order: a, b, c with default b becomes
    // b, a, c.
    std::stable_partition(global_all.begin(), global_all.end(),
                          [&](const std::string& tag) { return tag == default_tag; });
    // The synthetic entry is a table: its keys go out in byte order.
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["proxies"]["GLOBAL"] = {{"all", global_all},  {"history", nlohmann::ordered_json::array()},
                                   {"name", "GLOBAL"},   {"now", default_tag},
                                   {"type", "Fallback"}, {"udp", true}};
    for (auto& [tag, info] : proxies.items()) answer["proxies"][tag] = std::move(info);
    return Whole(RawJSON(req, answer.dump(-1, ' ', false, kReplaceInvalid)));
  }
  std::string_view rest = path.substr(std::string_view("/proxies/").size());
  // Split before decoding, so an escaped slash stays in the name: "a%2Fb/delay" gives the segment
  // "a%2Fb", the name "a/b" and the tail "/delay".
  auto slash = rest.find('/');
  std::string_view segment = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (!tail.empty() && tail != "/delay") return std::nullopt;
  // With a broken escape the segment is looked up exactly as it was sent.
  const std::string name = PathUnescape(segment).value_or(std::string(segment));
  auto found = outbounds ? outbounds->Outbound(name) : std::nullopt;
  if (!found) return Whole(ErrorResponse(req, http::status::not_found, "Resource not found"));
  adapter::OutboundPtr outbound = *found;

  if (tail.empty()) {
    if (req.method() == http::verb::get)
      return Whole(RawJSON(req, ProxyInfo(*outbound, *history_).dump(-1, ' ', false, kReplaceInvalid)));
    if (req.method() != http::verb::put) return Whole(Status(req, http::status::method_not_allowed));
    // Parsing with exceptions off turns malformed text into a discarded value, which the next
    // check answers with 400. An object without "name" passes that check and asks the selector for
    // an empty name.
    auto body = nlohmann::json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || (body.contains("name") && !body["name"].is_string())) {
      return Whole(ErrorResponse(req, http::status::bad_request, "Body invalid"));
    }
    auto selector = std::dynamic_pointer_cast<group::Selector>(outbound);
    if (!selector) return Whole(ErrorResponse(req, http::status::bad_request, "Must be a Selector"));
    if (!selector->SelectOutbound(body.value("name", std::string()))) {
      return Whole(ErrorResponse(req, http::status::bad_request, "Selector update error: not found"));
    }
    return Whole(Status(req, http::status::no_content));
  }

  if (req.method() != http::verb::get) return Whole(Status(req, http::status::method_not_allowed));
  // int16_t limits the timeout to 32767 ms; a larger number is refused with 400, not clamped. Zero
  // and negative values parse, but their deadline has already passed, so the test ends in 504.
  auto timeout = ParseSigned<int16_t>(QueryParameter(req.target(), "timeout"));
  if (!timeout) return Whole(ErrorResponse(req, http::status::bad_request, "Body invalid"));
  Outcome out{Status(req, http::status::ok), nullptr, nullptr};
  // Runs after this method has returned, so it captures copies of what it needs from the request,
  // and shared pointers that keep the server and the outbound alive until the test ends.
  out.deferred = [self = shared_from_this(), req_version = req.version(), keep = req.keep_alive(), outbound,
                  link = TestLink(req), ms = *timeout](ContextPtr) -> asio::awaitable<Response> {
    // Carries the HTTP version and keep-alive flag to the response helpers without holding on to
    // the whole request.
    Request head;
    head.version(req_version);
    head.keep_alive(keep);
    auto ctx = self->ctx_.lock();
    if (!ctx)
      co_return ErrorResponse(head, http::status::service_unavailable, "An error occurred in the delay test");
    // Not the request's: a client that goes away does not stop the test.
    const auto deadline = Context::Clock::now() + std::chrono::milliseconds(ms);
    auto [test_ctx, cancel] = WithDeadline(ctx, deadline);
    auto delay = co_await urltest::URLTest(test_ctx, link, outbound);
    // A context inside the test may reach the same deadline a moment before
    // this one's timer says so.
    const bool timed_out = test_ctx->Done() || Context::Clock::now() >= deadline;
    // Must come after timed_out is computed: cancelling ends test_ctx, and Done() could then make
    // a finished test look like a timeout.
    cancel({});
    // The group workers file their results under this kind of tag too, so single and group tests
    // update the same record.
    const std::string real_tag = group::RealTag(*outbound);
    if (delay) {
      self->history_->StoreURLTestHistory(real_tag, {std::chrono::system_clock::now(), *delay});
    } else {
      self->history_->DeleteURLTestHistory(real_tag);
    }
    // The timeout wins over a measured delay. With timeout=500, a test that returns after 500 ms
    // is answered with 504, although its delay was stored above.
    if (timed_out) co_return ErrorResponse(head, http::status::gateway_timeout, "Timeout");
    // A delay of 0 is answered as a failure, while the history keeps it like any other result.
    if (!delay || *delay == 0) {
      co_return ErrorResponse(head, http::status::service_unavailable, "An error occurred in the delay test");
    }
    co_return JSONResponse(head, http::status::ok,
                           nlohmann::json{{"delay", *delay}}.dump(-1, ' ', false, kReplaceInvalid));
  };
  return out;
}

// Follows the path scheme of Proxies but accepts only GET, and only outbounds that are groups. Its
// delay test covers the members of the group and answers with a table of tag to delay.
std::optional<Outcome> Server::Groups(const Request& req, std::string_view path) {
  auto outbounds = Outbounds();
  if (path == "/group") {
    if (req.method() != http::verb::get) return Whole(Status(req, http::status::method_not_allowed));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& o : outbounds ? outbounds->Outbounds() : std::vector<adapter::OutboundPtr>{}) {
      if (dynamic_cast<const adapter::OutboundGroup*>(o.get())) list.push_back(ProxyInfo(*o, *history_));
    }
    return Whole(
        JSONResponse(req, http::status::ok,
                     nlohmann::ordered_json{{"proxies", list}}.dump(-1, ' ', false, kReplaceInvalid)));
  }
  std::string_view rest = path.substr(std::string_view("/group/").size());
  auto slash = rest.find('/');
  std::string_view segment = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash);
  // Checked before the method, so an unknown tail is no route at all, whatever the method.
  if (!tail.empty() && tail != "/delay") return std::nullopt;
  if (req.method() != http::verb::get) return Whole(Status(req, http::status::method_not_allowed));
  const std::string name = PathUnescape(segment).value_or(std::string(segment));
  auto found = outbounds ? outbounds->Outbound(name) : std::nullopt;
  if (!found) return Whole(ErrorResponse(req, http::status::not_found, "Resource not found"));
  auto group = std::dynamic_pointer_cast<adapter::OutboundGroup>(*found);
  // An outbound that is not a group gets the same 404 as a name that does not exist.
  if (!group) return Whole(ErrorResponse(req, http::status::not_found, "Resource not found"));
  if (tail.empty())
    return Whole(RawJSON(req, ProxyInfo(*group, *history_).dump(-1, ' ', false, kReplaceInvalid)));

  // Wider than in Proxies: 40000 is accepted here and refused there.
  auto timeout = ParseSigned<int32_t>(QueryParameter(req.target(), "timeout"));
  if (!timeout) return Whole(ErrorResponse(req, http::status::bad_request, "Body invalid"));
  Outcome out{Status(req, http::status::ok), nullptr, nullptr};
  // outbounds cannot be null here, since the group was found through it; the coroutine needs it
  // again to look up the members.
  out.deferred = [self = shared_from_this(), req_version = req.version(), keep = req.keep_alive(), group,
                  outbounds, link = TestLink(req),
                  ms = *timeout](ContextPtr request) -> asio::awaitable<Response> {
    Request head;
    head.version(req_version);
    head.keep_alive(keep);
    auto ctx = self->ctx_.lock();
    // Without the engine's context the answer is an empty table with 200, where the single delay
    // test answers 503.
    if (!ctx) co_return JSONResponse(head, http::status::ok, "{}");
    // The engine's context for what the dials need, ended with the request:
    // a client that goes away ends the tests.
    auto [test_ctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(ms));
    auto gone = request->OnDone([cancel = cancel](const Error& cause) { cancel(cause); });
    std::map<std::string, uint16_t> result;
    // A group with its own test runs that, and the link from the request is not used. Any error it
    // returns becomes a 504 for the whole request, whereas the workers below merely leave out the
    // members that fail.
    if (auto tester = std::dynamic_pointer_cast<adapter::URLTestGroup>(group)) {
      auto tested = co_await tester->URLTest(test_ctx);
      cancel({});
      if (!tested) co_return ErrorResponse(head, http::status::gateway_timeout, tested.error().Text());
      result = std::move(*tested);
    } else {
      auto executor = co_await asio::this_coro::executor;
      auto probes = std::make_shared<GroupProbes>(executor);
      std::set<std::string> taken;
      for (const auto& tag : group->All()) {
        auto member = outbounds->Outbound(tag);
        if (!member) continue;
        std::string real_tag = group::RealTag(**member);
        // Members that lead to the same real outbound are tested once, under the first one's tag.
        // If a and b both resolve to x, the answer lists a and not b.
        if (!taken.insert(real_tag).second) continue;
        auto real = outbounds->Outbound(real_tag);
        if (!real) continue;
        probes->items.push_back({tag, real_tag, *real});
      }
      // 3 items get 3 workers and 25 get 10. With none, no worker starts, the wait below is
      // skipped and the answer is an empty object.
      const size_t workers = std::min(kMaxGroupProbes, probes->items.size());
      // Set to the full count before any spawn; counting up worker by worker could let an early
      // finisher reach zero while others had yet to start.
      probes->running = workers;
      for (size_t i = 0; i < workers; i++) {
        asio::co_spawn(executor, GroupProbeWorker(probes, test_ctx, link, self->history_, self->logger_),
                       asio::detached);
      }
      while (probes->running.load() > 0) co_await probes->done.Wait();
      // The loop above ends only when the count is zero, so every worker has finished its tests
      // and this cancel interrupts none of them.
      cancel({});
      std::lock_guard lock(probes->mu);
      result = probes->result;
    }
    // Failed members are missing from the table, so a group whose members all failed still gets
    // 200 with an empty object.
    co_return JSONResponse(head, http::status::ok,
                           nlohmann::json(result).dump(-1, ' ', false, kReplaceInvalid));
  };
  return out;
}

// Checks the method and record type at once, so those errors are answered without waiting; the
// query itself runs in the deferred part.
std::optional<Outcome> Server::QueryDNS(const Request& req) {
  if (req.method() != http::verb::get) return Whole(Status(req, http::status::method_not_allowed));
  std::string name = QueryValue(req.target(), "name");
  std::string type_name = QueryValue(req.target(), "type");
  if (type_name.empty()) type_name = "A";
  auto type = dns::RRTypeFromName(type_name);
  if (!type) return Whole(ErrorResponse(req, http::status::bad_request, "invalid query type"));
  Outcome out{Status(req, http::status::ok), nullptr, nullptr};
  // The request's context is left unnamed and unused: a client that goes away does not stop the
  // query, which is bounded by the ten seconds below.
  out.deferred = [self = shared_from_this(), req_version = req.version(), keep = req.keep_alive(), name,
                  type = *type](ContextPtr) -> asio::awaitable<Response> {
    Request head;
    head.version(req_version);
    head.keep_alive(keep);
    auto ctx = self->ctx_.lock();
    auto router = ctx ? adapter::LookupService<adapter::DNSRouter>(ctx) : nullptr;
    if (!router) co_return ErrorResponse(head, http::status::internal_server_error, "no DNS router");
    auto [query_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
    auto query = std::make_shared<dns::Message>();
    // One generator per thread, seeded on first use, so drawing an ID needs no lock. The cast
    // keeps the low 16 bits, the size of a DNS message ID.
    static thread_local std::mt19937 ids{std::random_device{}()};
    query->id = static_cast<uint16_t>(ids());
    query->recursion_desired = true;
    query->question.push_back({dns::Fqdn(name), type, dns::kClassINET});
    auto answer = co_await router->Exchange(query_ctx, query, {});
    cancel({});
    // Only a failed exchange ends in 500. A reply that carries an error code, such as 3 for a name
    // that does not exist, goes out as 200 with that code in "Status".
    if (!answer) co_return ErrorResponse(head, http::status::internal_server_error, answer.error().Text());
    const dns::Message& m = **answer;
    nlohmann::ordered_json questions = nlohmann::ordered_json::array();
    for (const auto& q : m.question) {
      questions.push_back(nlohmann::ordered_json{{"Name", q.name}, {"Qtype", q.type}, {"Qclass", q.qclass}});
    }
    // A table: its keys go out in byte order.
    std::map<std::string, nlohmann::ordered_json> fields = {
        {"Status", m.rcode},          {"Question", questions},     {"Server", "internal"},
        {"TC", m.truncated},          {"RD", m.recursion_desired}, {"RA", m.recursion_available},
        {"AD", m.authenticated_data}, {"CD", m.checking_disabled}};
    // Empty sections are left out rather than sent as empty arrays; "Question" is always present.
    if (!m.answer.empty()) fields["Answer"] = RecordList(m.answer);
    if (!m.ns.empty()) fields["Authority"] = RecordList(m.ns);
    if (!m.extra.empty()) fields["Additional"] = RecordList(m.extra);
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    // The map iterates in sorted order and ordered_json keeps the order of insertion, so upper
    // case sorts first: "AD" comes before "Additional".
    for (auto& [key, value] : fields) table[key] = std::move(value);
    co_return JSONResponse(head, http::status::ok, table.dump(-1, ' ', false, kReplaceInvalid));
  };
  return out;
}

}  // namespace corvane::clashapi
