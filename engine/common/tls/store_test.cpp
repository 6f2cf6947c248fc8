/*
 * Runs the certificate store against real files, directories and links. Store::New is checked by
 * its exact error text, and the resulting pools by how many certificates they hold and whether a
 * given one is among them. Most tests never start the watcher and can check at once. The rebuild
 * test starts it and then has to wait, by polling the pool or waiting for a log line, before each
 * check that depends on a change.
 */
#include "engine/common/tls/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "engine/common/tls/ssl_context.h"
#include "engine/testing/base.h"
#include "engine/testing/logger.h"

namespace corvane::tls {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

option::CertificateOptions Options(std::string store) {
  option::CertificateOptions o;
  o.store = std::move(store);
  return o;
}

int Count(const std::shared_ptr<Store>& store) { return CountCertificates(store->Pool()->pem); }
// The pool holds re-encoded blocks, so the certificate goes through AppendCertificates first to be
// comparable as text. Pass one that parses: otherwise the search text is empty, and an empty text
// is found in every pool.
bool Holds(const std::shared_ptr<Store>& store, const Pem& cert) {
  std::string normal;
  AppendCertificates(normal, cert.cert);
  return store->Pool()->pem.find(normal) != std::string::npos;
}

// Waits for the watcher's rebuild, which comes 100 ms after the last event.
bool Eventually(const std::function<bool()>& done) {
  // 500 tries 10 ms apart give the rebuild about five seconds, far beyond its 100 ms delay, and a
  // quick one returns early.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

TEST(CertificateStore, Construction) {
  TempDir dir;
  const std::string empty = dir.File("empty.pem", "no certificate here\n");
  const std::string plain = dir.File("plain", "x");
  struct Case {
    const char* name;
    option::CertificateOptions options;
    std::string error;  // "": made
  };
  auto with = [](std::string store, auto edit) {
    option::CertificateOptions o = Options(std::move(store));
    edit(o);
    return o;
  };
  // The cases that edit a path or the inline text use "none", so their outcome rests on that one
  // option and not on the roots of the machine.
  const Case cases[] = {
      {"empty store is the system's", Options(""), ""},
      {"store names are exact", Options("System"), "unknown certificate store: System"},
      {"not PEM", with("none", [](auto& o) { o.certificate = {"not a certificate"}; }),
       "initializing certificate store: invalid certificate PEM strings"},
      {"missing file",
       with("none", [&](auto& o) { o.certificate_path = {(dir.path / "missing.pem").string()}; }),
       "initializing certificate store: open " + (dir.path / "missing.pem").string() +
           ": no such file or directory"},
      {"file without certificates", with("none", [&](auto& o) { o.certificate_path = {empty}; }),
       "initializing certificate store: invalid certificate PEM file: " + empty},
      {"directory that is a file", with("none", [&](auto& o) { o.certificate_directory_path = {plain}; }),
       "initializing certificate store: invalid certificate directory: " + plain + ": open " + plain +
           ": not a directory"},
      {"directory still to come",
       with("none", [&](auto& o) { o.certificate_directory_path = {(dir.path / "later").string()}; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The logger may be null: the store checks it before use, and only when a reload fails.
    auto store = Store::New(Context::Background(), nullptr, c.options);
    EXPECT_EQ(store.ok() ? "" : store.error().Text(), c.error);
  }
}

TEST(CertificateStore, BaseSets) {
  auto none = Store::New(Context::Background(), nullptr, Options("none"));
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE((*none)->Pool()->pem.empty());
  EXPECT_FALSE((*none)->Pool()->use_system);

  // The built-in lists are the Mozilla set as Debian ships it, each
  // certificate once.
  const size_t shipped = MozillaRoots().size();
  // Without this, an empty built-in list would pass the equality below as 0 == 0.
  EXPECT_GT(shipped, 0u);
  for (const char* type : {"mozilla", "chrome"}) {
    SCOPED_TRACE(type);
    auto store = Store::New(Context::Background(), nullptr, Options(type));
    ASSERT_TRUE(store.ok()) << store.error().Text();
    // Blocks that fail to parse are skipped, so equal counts also show that every built-in block
    // parses.
    EXPECT_EQ(size_t(Count(*store)), shipped);
  }
  auto system = Store::New(Context::Background(), nullptr, Options("system"));
  ASSERT_TRUE(system.ok()) << system.error().Text();
  // The number depends on the machine, so the test asks only for some.
  EXPECT_GT(Count(*system), 0);

  Authority ca;
  auto o = Options("mozilla");
  // The option takes the PEM as separate lines, which the store joins again.
  o.certificate = Lines(ca.ca().cert);
  auto added = Store::New(Context::Background(), nullptr, o);
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_EQ(size_t(Count(*added)), shipped + 1);
  EXPECT_TRUE(Holds(*added, ca.ca()));
}

TEST(CertificateStore, DirectoriesReadEachCertificateOnce) {
  Authority a("A"), b("B"), c("C");
  TempDir dir;
  fs::create_directories(dir.path / "certs" / "sub");
  fs::create_directories(dir.path / "other");
  WriteFile(dir.path / "certs" / "a.pem", a.ca().cert);
  WriteFile(dir.path / "certs" / "notes.txt", "not a certificate");
  WriteFile(dir.path / "certs" / "sub" / "b.pem", b.ca().cert);  // subdirectories are not walked
  WriteFile(dir.path / "other" / "c.pem", c.ca().cert);
  fs::create_symlink("a.pem", dir.path / "certs" / "alias.pem");           // same directory: left out
  fs::create_symlink("../other/c.pem", dir.path / "certs" / "c.pem");      // elsewhere: read
  fs::create_symlink("missing.pem", dir.path / "certs" / "dangling.pem");  // left out, no error
  auto o = Options("none");
  // The second directory does not exist and must not spoil the reading of the first.
  o.certificate_directory_path = {(dir.path / "certs").string(), (dir.path / "absent").string()};
  auto store = Store::New(Context::Background(), nullptr, o);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  // a.pem counts once and c.pem once through its link. Had alias.pem been read too, the count
  // would be 3, since the pool keeps duplicates.
  EXPECT_EQ(Count(*store), 2);
  EXPECT_TRUE(Holds(*store, a.ca()));
  EXPECT_TRUE(Holds(*store, c.ca()));
  EXPECT_FALSE(Holds(*store, b.ca()));
}

TEST(CertificateStore, StartNeedsTheContainingDirectory) {
  TempDir dir;
  auto o = Options("none");
  const std::string parent = (dir.path / "no" / "parent").string();
  o.certificate_directory_path = {parent + "/certs"};
  auto store = Store::New(Context::Background(), nullptr, o);
  // New accepts the missing directory, as it skips ENOENT; the failure comes only when watching
  // begins.
  ASSERT_TRUE(store.ok()) << store.error().Text();
  // At an earlier stage Start does not touch the watcher, so the missing parent goes unnoticed.
  EXPECT_FALSE((*store)->Start(adapter::StartStateInitialize));
  Error err = (*store)->Start(adapter::StartStateStart);
  // The path in the error is the parent's: to see "certs" appear, the watcher has to watch the
  // directory that would contain it.
  EXPECT_EQ(err.Text(), "fswatch: watch " + parent + ": no such file or directory");
  EXPECT_FALSE((*store)->Close());
}

TEST(CertificateStore, RebuildsFromTheBaseOnChanges) {
  Authority a("A"), b("B"), c("C");
  TempDir dir;
  const std::string file = dir.File("roots.pem", a.ca().cert);
  const fs::path certs = dir.path / "certs";
  auto o = Options("none");
  o.certificate_path = {file};
  o.certificate_directory_path = {certs.string()};
  auto logger = std::make_shared<CaptureLogger>();
  auto made = Store::New(Context::Background(), logger, o);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto store = *made;
  // Watching has to begin before the first edit below, or that edit would bring no rebuild.
  ASSERT_FALSE(store->Start(adapter::StartStateStart));
  // Kept across the rebuilds to show that they replace the pool object and do not edit it.
  auto first = store->Pool();

  // A rewritten file replaces its certificates: the old ones go.
  WriteFile(file, b.ca().cert);
  ASSERT_TRUE(Eventually([&] { return Holds(store, b.ca()); }));
  EXPECT_FALSE(Holds(store, a.ca()));
  // Exactly one: the rebuild began from the empty base and did not add B to the old set.
  EXPECT_EQ(Count(store), 1);
  // A pool handed out earlier never changes.
  EXPECT_TRUE(first->pem.find("BEGIN CERTIFICATE") != std::string::npos);
  EXPECT_EQ(CountCertificates(first->pem), 1);

  // The directory appears whole, renamed into place.
  fs::create_directories(dir.path / "staging");
  WriteFile(dir.path / "staging" / "c.pem", c.ca().cert);
  // The rename brings the directory in with c.pem already inside, so no rebuild can see it half
  // filled.
  fs::rename(dir.path / "staging", certs);
  ASSERT_TRUE(Eventually([&] { return Holds(store, c.ca()); }));
  // B from the file and C from the directory.
  EXPECT_EQ(Count(store), 2);

  // A failed rebuild is logged and changes nothing.
  auto before = store->Pool();
  fs::remove(file);
  WriteFile(dir.path / "roots.pem.new", "");
  // The empty file replaces the removed one, so reading succeeds but yields no certificate. That
  // gives the "invalid certificate PEM file" text and not an open error.
  fs::rename(dir.path / "roots.pem.new", file);
  ASSERT_TRUE(logger->WaitFor("reload certificates: invalid certificate PEM file: " + file));
  // Compares pointers, not texts: the very same pool object must still be installed.
  EXPECT_EQ(store->Pool(), before);
  EXPECT_FALSE(store->Close());
}

}  // namespace
}  // namespace corvane::tls
