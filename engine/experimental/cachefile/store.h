#pragma once
// A small transactional store of nested buckets in one SQLite file. Every
// record is one row (bucket path, key) -> value; a nested bucket is a row whose
// value is NULL, and a bucket's path is its parent's path followed by its own
// escaped name, so a bucket with everything beneath it is one range of paths.
//
// One process owns the file: it holds an flock on it for as long as the store
// is open, and SQLite runs in exclusive locking mode with a write-ahead log
// kept in the process's memory, so no second process reads a half-written
// state and no -shm file is left behind.

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace corvane::cachefile {

// The lock stayed held by someone else for the whole wait.
const Error& ErrTimeout();            // "timeout"
const Error& ErrBucketNotFound();     // "bucket not found"
const Error& ErrIncompatibleValue();  // "incompatible value": a key where a bucket is, or the reverse
const Error& ErrTxClosed();           // "tx closed": the store is closed
const Error& ErrReadOnlyTx();         // "tx not writable"

// The three ways a file can be damaged. Opening reports them as an error
// carrying a DamageNode; inside a transaction the same faults, and values too
// short for what a caller reads from them, abort the transaction with it.
enum class Damage {
  kNotADatabase,     // SQLITE_NOTADB: not an SQLite file at all
  kCorrupt,          // SQLITE_CORRUPT: a page or record that does not parse
  kVersionMismatch,  // an SQLite file, but not one of our schema version
};

class DamageNode final : public ErrorNode {
 public:
  DamageNode(Damage kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  Damage kind() const { return kind_; }

 private:
  Damage kind_;
  std::string text_;
};

Error DamageError(Damage kind, std::string text);
// The damage an error carries, if any.
std::optional<Damage> DamageOf(const Error& error);

class Tx;

// A handle on one existing bucket, valid inside the transaction that made it.
class Bucket {
 public:
  // The value under key; none when the key is missing or names a bucket.
  std::optional<std::string> Get(std::string_view key) const;
  Error Put(std::string_view key, std::string_view value) const;
  // Deleting a missing key is no error.
  Error Delete(std::string_view key) const;

  std::optional<Bucket> Nested(std::string_view name) const;
  Result<Bucket> CreateBucketIfNotExists(std::string_view name) const;
  // "bucket not found" when there is none.
  Error DeleteBucket(std::string_view name) const;
  // Every entry in key order; value is none for a nested bucket. A callback
  // error stops the walk and is returned.
  Error ForEach(const std::function<Error(std::string_view key, const std::string* value)>& fn) const;

 private:
  friend class Tx;
  Bucket(Tx* tx, std::string path) : tx_(tx), path_(std::move(path)) {}
  Tx* tx_;
  std::string path_;
};

class Tx {
 public:
  bool Writable() const { return writable_; }
  std::optional<Bucket> TopBucket(std::string_view name);
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);
  // Every top-level bucket's name, in byte order.
  Error ForEachBucket(const std::function<Error(std::string_view name)>& fn);
  // The value under key in the bucket reached by the path of names, in one
  // read: none when the key or any bucket on the path is missing.
  std::optional<std::string> GetAt(std::initializer_list<std::string_view> path, std::string_view key);

 private:
  friend class Bucket;
  friend class Store;
  Tx(class Store* store, bool writable) : store_(store), writable_(writable) {}
  std::optional<Bucket> NestedIn(const std::string& parent, std::string_view name);
  Result<Bucket> CreateIn(const std::string& parent, std::string_view name);
  Error DeleteIn(const std::string& parent, std::string_view name);
  std::optional<std::string> Get(const std::string& path, std::string_view key);
  Error Put(const std::string& path, std::string_view key, std::string_view value);
  Error Delete(const std::string& path, std::string_view key);
  Error ForEachIn(const std::string& path,
                  const std::function<Error(std::string_view, const std::string*)>& fn);
  // The first SQLite failure of the transaction; once set, every later call
  // fails and the transaction rolls back.
  Error Fail(int code);

  class Store* store_;
  bool writable_;
  Error failed_;
};

class Store {
 public:
  struct OpenOptions {
    std::chrono::milliseconds lock_timeout{1000};
  };
  // Opens or creates the file (mode 0600). Fails with ErrTimeout when another
  // holder keeps the lock for the whole wait, and with a damage error when the
  // file is not a sound store of our schema.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, OpenOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Read-only transaction.
  Error View(const std::function<Error(Tx&)>& fn);
  // Read-write transaction: committed when fn returns no error, else undone.
  Error Update(const std::function<Error(Tx&)>& fn);
  // A write transaction that may share its commit with other callers', so fn
  // may run more than once and must give the same result when repeated.
  Error Batch(const std::function<Error(Tx&)>& fn);
  Error Close();

  const std::string& Path() const { return path_; }

 private:
  friend class Tx;
  friend class Bucket;
  enum Stmt {
    kGet,
    kPut,
    kDelete,
    kCreate,
    kIsBucket,
    kDeleteRange,
    kDeleteMarker,
    kList,
    kBegin,
    kBeginWrite,
    kCommit,
    kRollback,
    kStmtCount
  };
  Store() = default;
  Error Run(bool writable, const std::function<Error(Tx&)>& fn);
  sqlite3_stmt* Prepared(Stmt s);

  std::string path_;
  int lock_fd_ = -1;
  std::mutex mu_;  // one transaction at a time on the one connection
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmts_[kStmtCount] = {};
};

// Deletes the file and its write-ahead log; a missing file is no error.
Error RemoveStoreFiles(const std::string& path);

}  // namespace corvane::cachefile
