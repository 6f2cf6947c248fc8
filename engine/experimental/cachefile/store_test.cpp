/*
 * Drives the store through real files in temporary directories and checks what a caller can
 * observe: bucket ranges, kinds of entry, undone writes, the lock, the file mode and the reports
 * of damage. An Error converts to true when something failed, so ASSERT_FALSE around Update or
 * View means that the transaction succeeded. Checks inside the transaction lambdas are EXPECT
 * ones, since gtest's ASSERT macros return void and do not compile in a lambda that returns an
 * Error.
 */
#include "engine/experimental/cachefile/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/testing/base.h"

namespace corvane::cachefile {
namespace {

using namespace corvane::testing;

// Waits 50 ms for the lock. A failure is recorded and gives null, because ASSERT cannot be used in
// a function that returns a value.
std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto s = Store::Open(path, {std::chrono::milliseconds(50)});
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? std::move(s).value() : nullptr;
}

// Every entry under a bucket, nested ones as "name/" with their entries
// under "name/key".
std::map<std::string, std::string> Dump(Bucket b, const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  b.ForEach([&](std::string_view key, const std::string* value) {
    if (value) {
      out[prefix + std::string(key)] = *value;
    } else {
      // The empty entry for "name/" keeps a bucket without entries visible in the dump.
      out[prefix + std::string(key) + "/"] = "";
      // A null value marks a nested bucket, so Nested must find it. The inner call gets the longer
      // prefix and returns finished names such as "inner/deep", which are copied as they are.
      for (auto& [k, v] : Dump(*b.Nested(key), prefix + std::string(key) + "/")) out[k] = v;
    }
    return Error();
  });
  return out;
}

// Bucket names that share bytes: deleting one must leave its neighbours,
// whose paths sort right beside it, and the zero byte inside a name must not
// read as a path separator.
TEST(StoreTest, NestedBucketsAreRangesThatKeepTheirNeighbours) {
  TempDir dir;
  auto store = MustOpen((dir.path / "c.db").string());
  // The length is given because a string built from the bare literal would end at the zero byte:
  // "a\0" would become plain "a", and "\0a" would be empty.
  const std::string zero_a("\0a", 2);
  const std::string a_zero("a\0", 2);
  ASSERT_FALSE(store->Update([&](Tx& tx) -> Error {
    for (std::string name : {std::string("a"), std::string("ab"), a_zero, zero_a}) {
      auto b = tx.CreateBucketIfNotExists(name);
      if (!b.ok()) return b.error();
      if (Error e = b->Put("k", name + "-value")) return e;
      auto inner = b->CreateBucketIfNotExists("inner");
      if (!inner.ok()) return inner.error();
      if (Error e = inner->Put("deep", name + "-deep")) return e;
    }
    return Error();
  }));
  // Removes "a" along with its "inner"; "ab" and "a\0" begin with the same byte and must survive.
  ASSERT_FALSE(store->Update([&](Tx& tx) { return tx.DeleteBucket("a"); }));
  ASSERT_FALSE(store->View([&](Tx& tx) -> Error {
    EXPECT_FALSE(tx.TopBucket("a"));
    EXPECT_FALSE(tx.GetAt({"a", "inner"}, "deep"));
    std::vector<std::string> names;
    tx.ForEachBucket([&](std::string_view n) {
      names.emplace_back(n);
      return Error();
    });
    // Byte order: 0x00 'a' comes first, then 'a' 0x00, then 'a' 'b', because 0x00 is less than
    // 'b'.
    EXPECT_EQ(names, (std::vector<std::string>{zero_a, a_zero, "ab"}));
    for (const std::string& name : names) {
      auto b = tx.TopBucket(name);
      EXPECT_EQ(Dump(*b), (std::map<std::string, std::string>{
                              {"inner/", ""}, {"inner/deep", name + "-deep"}, {"k", name + "-value"}}))
          << name;
      EXPECT_EQ(tx.GetAt({name, "inner"}, "deep"), name + "-deep");
    }
    return Error();
  }));
}

TEST(StoreTest, KeysAndBucketsDoNotStandInForEachOther) {
  TempDir dir;
  auto store = MustOpen((dir.path / "c.db").string());
  ASSERT_FALSE(store->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("top");
    EXPECT_TRUE(b.ok());
    EXPECT_FALSE(b->Put("empty", ""));
    EXPECT_FALSE(b->CreateBucketIfNotExists("child").error());
    // A value where a bucket is, and a bucket where a value is.
    EXPECT_TRUE(b->Put("child", "x").Is(ErrIncompatibleValue()));
    EXPECT_TRUE(b->CreateBucketIfNotExists("empty").error().Is(ErrIncompatibleValue()));
    EXPECT_FALSE(b->Get("child"));
    EXPECT_FALSE(b->Nested("empty"));
    // An empty value is a value, not a missing one.
    EXPECT_EQ(b->Get("empty"), "");
    EXPECT_TRUE(b->DeleteBucket("missing").Is(ErrBucketNotFound()));
    EXPECT_TRUE(tx.DeleteBucket("missing").Is(ErrBucketNotFound()));
    // The refused calls above return errors to the lambda but must not spoil the transaction, so
    // Update still commits.
    return Error();
  }));
}

TEST(StoreTest, FailedWritesAreUndoneAndReadsCannotWrite) {
  TempDir dir;
  auto store = MustOpen((dir.path / "c.db").string());
  ASSERT_FALSE(store->Update([](Tx& tx) { return tx.CreateBucketIfNotExists("b").error(); }));
  Error refused = Error::New("refused");
  EXPECT_EQ(store->Batch([&](Tx& tx) -> Error {
    tx.TopBucket("b")->Put("k", "v");
    // With the bucket deleted too, the undo has to bring back "b" and drop "k"; the View below
    // checks both.
    tx.DeleteBucket("b");
    return refused;
  }),
            refused);
  EXPECT_TRUE(store
                  ->View([](Tx& tx) -> Error {
                    EXPECT_TRUE(tx.TopBucket("b"));
                    EXPECT_FALSE(tx.TopBucket("b")->Get("k"));
                    return tx.TopBucket("b")->Put("k", "v");
                  })
                  .Is(ErrReadOnlyTx()));
  store->Close();
  EXPECT_TRUE(store->View([](Tx&) { return Error(); }).Is(ErrTxClosed()));
}

TEST(StoreTest, WhatWasCommittedIsThereAfterReopening) {
  TempDir dir;
  std::string path = (dir.path / "c.db").string();
  {
    // The scope destroys the store, which gives up the lock; otherwise the second MustOpen would
    // time out.
    auto store = MustOpen(path);
    ASSERT_FALSE(store->Update([](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      // The key holds a zero byte and 0xFF, so it is neither a C string nor valid UTF-8. The
      // value, at 100000 bytes, is far larger than a 4096-byte page and has to span many of them.
      return b.ok() ? b->Put(std::string("\0\xFFk", 3), std::string(100000, 'x')) : b.error();
    }));
  }
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
  auto store = MustOpen(path);
  ASSERT_FALSE(store->View([](Tx& tx) -> Error {
    EXPECT_EQ(tx.GetAt({"b"}, std::string("\0\xFFk", 3)), std::string(100000, 'x'));
    return Error();
  }));
}

TEST(StoreTest, ASecondHolderWaitsForTheLockAndTimesOut) {
  TempDir dir;
  std::string path = (dir.path / "c.db").string();
  auto first = MustOpen(path);
  auto begin = std::chrono::steady_clock::now();
  // An flock belongs to the open file description, so a second Open in the same process conflicts
  // just as another process would.
  auto second = Store::Open(path, {std::chrono::milliseconds(200)});
  auto waited = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "timeout");
  EXPECT_TRUE(second.error().Is(ErrTimeout()));
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  // The holder is not disturbed by the attempt.
  EXPECT_FALSE(first->Update([](Tx& tx) { return tx.CreateBucketIfNotExists("b").error(); }));
  // Close must release the lock while the object still exists.
  first->Close();
  EXPECT_TRUE(Store::Open(path, {std::chrono::milliseconds(200)}).ok());
}

TEST(StoreTest, TheFileIsForItsOwnerOnly) {
  TempDir dir;
  std::string fresh = (dir.path / "fresh.db").string();
  // An existing empty file opens as a new store, and its loose mode must be tightened.
  std::string loose = dir.File("loose.db", "");
  ::chmod(loose.c_str(), 0666);
  for (const std::string& path : {fresh, loose}) {
    auto store = MustOpen(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

// Byte offset of the first b-tree page after the schema page.
constexpr size_t kSecondPage = 4096;

// 500 values of 100 bytes make at least 50000 bytes, so the file has pages beyond the first to
// damage or cut off. The store is closed on return, which lets the cases rewrite the file.
std::string SoundFile(const TempDir& dir, const std::string& name) {
  std::string path = (dir.path / name).string();
  auto store = MustOpen(path);
  store->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b.ok()) return b.error();
    for (int i = 0; i < 500; ++i) b->Put("key" + std::to_string(i), std::string(100, 'v'));
    return Error();
  });
  return path;
}

TEST(StoreTest, OpeningTellsTheKindOfDamage) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    Damage kind;
  };
  const Case cases[] = {
      {"random bytes", [](const std::string& p) { WriteFile(p, std::string(8192, '\x5A')); },
       Damage::kNotADatabase},
      {"header magic bit-flipped",
       [](const std::string& p) {
         std::string bytes = ReadFile(p);
         // Turns the 'i' of "SQLite format 3" (0x69) into 'h' (0x68).
         bytes[3] ^= 0x01;
         WriteFile(p, bytes);
       },
       Damage::kNotADatabase},
      {"page type bit-flipped",
       [](const std::string& p) {
         std::string bytes = ReadFile(p);
         // A b-tree page starts with its type: 2, 5, 10 or 13. Bit 0x40 is set in none of them, so
         // the flipped byte is not a valid type.
         bytes[kSecondPage] ^= 0x40;
         WriteFile(p, bytes);
       },
       Damage::kCorrupt},
      {"truncated",
       [](const std::string& p) {
         std::string bytes = ReadFile(p);
         WriteFile(p, bytes.substr(0, bytes.size() / 2));
       },
       Damage::kCorrupt},
      {"another program's database",
       [](const std::string& p) {
         std::filesystem::remove(p);
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       Damage::kVersionMismatch},
      {"our table from a later schema",
       [](const std::string& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         // Changes the version and leaves the table intact, so a check for the table alone would
         // not notice.
         sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       Damage::kVersionMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = SoundFile(dir, "c.db");
    c.damage(path);
    auto opened = Store::Open(path, {std::chrono::milliseconds(50)});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(DamageOf(opened.error()), c.kind) << opened.error().Text();
    // Nothing of the damaged file stays locked or open: removing it gives a
    // fresh store.
    ASSERT_FALSE(RemoveStoreFiles(path));
    EXPECT_TRUE(Store::Open(path, {std::chrono::milliseconds(50)}).ok());
  }
}

}  // namespace
}  // namespace corvane::cachefile
