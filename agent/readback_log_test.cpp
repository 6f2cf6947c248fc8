/*
 * Checks the exact text of the read-back lines and how they are joined to the redirector's console
 * output.
 */
#include "agent/readback_log.h"

#include <gtest/gtest.h>

namespace tarvo::agent {
namespace {

// In the third case each word is unlisted: status and family become unknown, but network becomes
// udp. The numbers pass through unchanged, 0 included.
TEST(ReadBackLog, WordsOutsideTheirListsAreWrittenAsTheDefault) {
  struct Case {
    corvane::dialer::WindowsUDPInterfaceBindingEvent event;
    const char* want;
  } cases[] = {
      {{"verified", "ipv6", "udp6", 4, 4},
       "udp_bind_sequence=3 udp_bind_status=verified family=ipv6 network=udp6 interface_index=4 "
       "expected_interface_index=4"},
      {{"index_mismatch", "ipv4", "udp", 2, 4},
       "udp_bind_sequence=3 udp_bind_status=index_mismatch family=ipv4 network=udp interface_index=2 "
       "expected_interface_index=4"},
      {{"lost", "ipx", "tcp", 0, 4},
       "udp_bind_sequence=3 udp_bind_status=unknown family=unknown network=udp interface_index=0 "
       "expected_interface_index=4"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatQAUDPInterfaceEvent(3, c.event), c.want);
}

TEST(ReadBackLog, OutputJoinsTheConsoleAndTheLinesTrimmed) {
  UDPInterfaceReadBackLog log;
  // The log is still empty, so no header appears and only trimming is left to see. The null log
  // after it is treated the same way.
  EXPECT_EQ(ProxyTestDiagnosticOutput("  console\n", &log), "console");
  EXPECT_EQ(ProxyTestDiagnosticOutput("", nullptr), "");
  log.Record({"bind_failed", "ipv4", "udp4", 0, 3});
  EXPECT_EQ(
      ProxyTestDiagnosticOutput("", &log),
      "=== Tarvo UDP interface read-back ===\nudp_bind_sequence=1 udp_bind_status=bind_failed family=ipv4 "
      "network=udp4 interface_index=0 expected_interface_index=3");
}

}  // namespace
}  // namespace tarvo::agent
