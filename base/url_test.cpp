/*
 * Checks ParseURL from both sides: texts it must split, with the value expected for each part, and
 * texts it must refuse, with the exact error. Both tests walk a table and print the input text
 * when a check fails, so a new form needs only a new row. Hostname and Port are checked on the
 * parsed result, next to the host they are derived from.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(URLTest, SplitsParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* opaque;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
  };
  // Windows paths are here because a drive letter reads as a scheme: with a backslash the rest is
  // opaque, with a slash it is a path. The row with "#frag" shows that the fragment stays out of
  // the query.
  const Case cases[] = {
      {"https://example.com/dns-query", "https", "", "example.com", "example.com", "", "/dns-query", ""},
      {"TCP://192.0.2.1:5353", "tcp", "", "192.0.2.1:5353", "192.0.2.1", "5353", "", ""},
      {"h3://[2001:db8::1]:8443/q?x=1", "h3", "", "[2001:db8::1]:8443", "2001:db8::1", "8443", "/q", "x=1"},
      {"dhcp://auto", "dhcp", "", "auto", "auto", "", "", ""},
      {"dhcp://", "dhcp", "", "", "", "", "", ""},
      {"file:///var/www/site", "file", "", "", "", "", "/var/www/site", ""},
      {"https://a.example/r/geo.srs?token=1#frag", "https", "", "a.example", "a.example", "", "/r/geo.srs",
       "token=1"},
      {"C:\\rules\\geo.srs", "c", "\\rules\\geo.srs", "", "", "", "", ""},
      {"C:/rules/geo.srs", "c", "", "", "", "", "/rules/geo.srs", ""},
      {"rules\\geo.srs", "", "", "", "", "", "rules\\geo.srs", ""},
      {"local", "", "", "", "", "", "local", ""},
      {"/a%20b", "", "", "", "", "", "/a b", ""},
      {"rcode://refused", "rcode", "", "refused", "refused", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    // An assertion, not an expectation, because the checks below dereference the result.
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->opaque, c.opaque) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->raw_query, c.query) << c.text;
  }
}

TEST(URLTest, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The messages are compared whole, so rewording one in the parser means changing it here too.
  const Case cases[] = {
      {"192.0.2.1:53", "first path segment in URL cannot contain colon"},
      {":foo", "missing protocol scheme"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://host:port/", "invalid port \":port\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://x/%zz", "invalid URL escape \"%zz\""},
      {"http://x/\n", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace tarvo
