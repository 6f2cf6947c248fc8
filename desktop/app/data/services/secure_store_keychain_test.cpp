// The real secure store: QtKeychain against gnome-keyring's secret service in
// a D-Bus session of the test's own (testing/with_keyring.sh).

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/app/data/services/secure_store.h"
#include "desktop/app/testing/await.h"

namespace tarvo::app {
namespace {

TEST(KeychainStore, WriteReadDelete) {
  if (std::getenv("TARVO_KEYRING") == nullptr) GTEST_SKIP() << "no secret service (gnome-keyring, dbus-run-session)";
  testing::TestApp app;
  auto store = MakeKeychainStore("Tarvo test");
  using Read = Result<std::optional<std::string>>;
  auto read = [&] { return testing::Await<Read>([&](auto d) { store->read("tarvo_pb_auth_v1", d); }, 30000); };

  auto none = read();
  ASSERT_TRUE(none && none->ok()) << (none ? none->error().Text() : "no answer");
  EXPECT_EQ(**none, std::nullopt);

  std::string session = R"({"token":"a.b.c","model":{"id":"u1"}})";
  auto w = testing::Await<Error>([&](auto d) { store->write("tarvo_pb_auth_v1", session, d); }, 30000);
  ASSERT_TRUE(w && !*w) << (w ? w->Text() : "no answer");
  auto got = read();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(**got, session);

  auto del = testing::Await<Error>([&](auto d) { store->remove("tarvo_pb_auth_v1", d); }, 30000);
  ASSERT_TRUE(del && !*del) << (del ? del->Text() : "no answer");
  EXPECT_EQ(**read(), std::nullopt);
  // Deleting what is not there is no failure.
  del = testing::Await<Error>([&](auto d) { store->remove("tarvo_pb_auth_v1", d); }, 30000);
  EXPECT_TRUE(del && !*del);
}

}  // namespace
}  // namespace tarvo::app
