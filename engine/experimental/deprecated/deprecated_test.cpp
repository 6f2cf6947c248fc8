/*
 * Checks the two ways a note reaches a registered manager: a direct Report call and the reporter
 * that a derived context carries for configuration readers. One recorder collects from both, so
 * the order of calls decides the indexes: notes[0] comes from Report and notes[1] from the
 * reporter.
 */
#include "engine/experimental/deprecated/deprecated.h"

#include <gtest/gtest.h>

namespace corvane::deprecated {
namespace {

class Recorder : public Manager {
 public:
  void ReportDeprecated(const Note& note) override { notes.push_back(note); }
  std::vector<Note> notes;
};

TEST(Deprecated, ReportsReachARegisteredManagerOnly) {
  // Without a manager (or without any service map) a report has no effect.
  Report(Context::Background(), OptionLegacyDNSTransport());
  auto ctx = adapter::ContextWithServiceMap(Context::Background());
  Report(ctx, OptionLegacyDNSTransport());

  auto recorder = std::make_shared<Recorder>();
  adapter::RegisterService<Manager>(ctx, recorder);
  Report(ctx, OptionMissingDomainResolver());
  ASSERT_EQ(recorder->notes.size(), 1u);
  // Refers into a vector that the reporter call below grows, so it must not be read after that
  // call.
  const Note& n = recorder->notes[0];
  EXPECT_EQ(n.Name, "missing-domain-resolver");
  EXPECT_EQ(n.DeprecatedVersion, "1.12.0");
  EXPECT_EQ(n.ScheduledVersion, "1.14.0");
  EXPECT_EQ(n.EnvName, "MISSING_DOMAIN_RESOLVER");
  EXPECT_EQ(n.MigrationLink,
            option::DocumentationSite() + "/migration/#migrate-outbound-dns-rule-items-to-domain-resolver");

  // Configuration readers report through the context's reporter.
  auto reading = WithConfigurationReporter(ctx);
  // Value yields a pointer, null when the key is not set, hence the assertion before it is
  // dereferenced.
  const auto* reporter = reading->Value(option::kDeprecationReporterKey);
  ASSERT_NE(reporter, nullptr);
  (*reporter)(option::kOptionLegacyDNSFakeIPOptions);
  ASSERT_EQ(recorder->notes.size(), 2u);
  EXPECT_EQ(recorder->notes[1].Name, option::kOptionLegacyDNSFakeIPOptions.name);
  EXPECT_EQ(recorder->notes[1].MigrationLink,
            option::DocumentationSite() + "/migration/#migrate-to-new-dns-server-formats");
}

}  // namespace
}  // namespace corvane::deprecated
