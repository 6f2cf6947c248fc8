#include "engine/experimental/clashapi/http.h"

#include <gtest/gtest.h>

namespace corvane::clashapi {
namespace {

// Preflights are answered here, before any route or access check.
TEST(HttpTest, Preflights) {
  struct Case {
    const char* name;
    bool private_network_option;
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> want;  // "" : header absent
  };
  const std::string vary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
  const Case cases[] = {
      {"allowed",
       false,
       {{"Origin", "http://localhost:3000"},
        {"Access-Control-Request-Method", "delete"},
        {"Access-Control-Request-Headers", "content-type, Authorization"}},
       {{"Vary", vary},
        {"Access-Control-Allow-Origin", "http://localhost:3000"},
        {"Access-Control-Allow-Methods", "DELETE"},
        {"Access-Control-Allow-Headers", "content-type, Authorization"},
        {"Access-Control-Max-Age", "300"},
        {"Access-Control-Allow-Private-Network", ""}}},
      {"a header outside the list",
       false,
       {{"Origin", "http://localhost"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "X-Evil"}},
       {{"Vary", vary}, {"Access-Control-Allow-Origin", ""}}},
      {"no origin",
       false,
       {{"Access-Control-Request-Method", "GET"}},
       {{"Vary", vary}, {"Access-Control-Allow-Origin", ""}}},
      {"private network asked, option off",
       false,
       {{"Origin", "http://127.0.0.1"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Private-Network", "true"}},
       {{"Access-Control-Allow-Origin", "http://127.0.0.1"}, {"Access-Control-Allow-Private-Network", ""}}},
      {"private network asked, option on",
       true,
       {{"Origin", "http://127.0.0.1"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Private-Network", "true"}},
       {{"Access-Control-Allow-Private-Network", "true"}}},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessPolicy policy;
    policy.allow_private_network = c.private_network_option;
    auto server = std::make_shared<HttpServer>(
        io, policy, [](const Request&) { return std::nullopt; }, nullptr);
    Request req(http::verb::options, "/configs", 11);
    for (const auto& [k, v] : c.headers) req.set(k, v);
    Outcome out = server->Answer(req, *IPAddr::Parse("127.0.0.1"));
    EXPECT_EQ(out.response.result(), http::status::ok);
    EXPECT_TRUE(out.response.body().empty());
    for (const auto& [k, v] : c.want) EXPECT_EQ(std::string(out.response[k]), v) << k;
  }
}

// A name that is not UTF-8 (sniffed from a peer, say) must not fail the
// answer it appears in.
TEST(HttpTest, BrokenUTF8IsReplacedNotFatal) {
  Request req(http::verb::get, "/", 11);
  Response res = ErrorResponse(req, http::status::internal_server_error, "lookup \xff\xfe.example: <failed>");
  EXPECT_EQ(res.body(), "{\"message\":\"lookup \xEF\xBF\xBD\xEF\xBF\xBD.example: \\u003cfailed\\u003e\"}\n");
}

}  // namespace
}  // namespace corvane::clashapi
