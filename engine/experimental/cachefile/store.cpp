/*
 * Keeps nested buckets of byte-string keys and values in a single SQLite table. A row holds the
 * encoded path of its bucket, a key and a value, and a NULL value marks a nested bucket. Opening
 * takes a file lock, then opens SQLite, then creates or checks the schema. Work runs in callbacks
 * that get a Tx; the Bucket handles it gives out pass their calls back to that Tx, which runs
 * prepared statements cached in the Store. A database failure sticks to the Tx and decides the
 * outcome of the whole callback, whatever the callback itself returns.
 */
#include "engine/experimental/cachefile/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace corvane::cachefile {
namespace {

// Marks a file as ours ("TRVC"), and the layout of its one table.
constexpr int kApplicationID = 0x54525643;
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema =
    "CREATE TABLE kv(bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB, PRIMARY KEY(bucket, key))"
    " WITHOUT ROWID;"
    "PRAGMA application_id=1414682179;"
    "PRAGMA user_version=1;";
static_assert(kApplicationID == 1414682179);

// A name inside a path: zero bytes doubled as 00 FF, the name closed by 00 01.
// No encoded name contains 00 01, so a path that begins with a bucket's path
// lies inside that bucket, and all of them sort between the path and the path
// with its last byte raised to 02.
void AppendName(std::string& path, std::string_view name) {
  // The three-byte name 61 00 62 in hex becomes 61 00 FF 62 00 01.
  for (char c : name) {
    path.push_back(c);
    if (c == '\0') path.push_back('\xFF');
  }
  path.push_back('\0');
  path.push_back('\x01');
}

std::string Child(const std::string& parent, std::string_view name) {
  std::string path = parent;
  AppendName(path, name);
  return path;
}

Error SQLiteError(sqlite3* db, int code) {
  // The low byte is the primary code, so an extended code such as SQLITE_CORRUPT_INDEX, 779, falls
  // under SQLITE_CORRUPT, 11. Both damage codes become a DamageError, which lets DamageOf tell a
  // ruined file from other failures.
  switch (code & 0xFF) {
    case SQLITE_NOTADB:
      return DamageError(Damage::kNotADatabase, sqlite3_errstr(SQLITE_NOTADB));
    case SQLITE_CORRUPT:
      return DamageError(Damage::kCorrupt, sqlite3_errstr(SQLITE_CORRUPT));
    default:
      return Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  }
}

void Bind(sqlite3_stmt* st, int index, std::string_view bytes) {
  // A null pointer would bind NULL, which marks a bucket: an empty value must
  // stay an empty blob.
  if (bytes.empty()) {
    sqlite3_bind_zeroblob(st, index, 0);
  } else {
    sqlite3_bind_blob(st, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
  }
}

// Copies the bytes out, because SQLite's pointer dies with the next step or reset. A zero-length
// blob and NULL both give an empty string, so callers that must tell them apart test the column
// type first.
std::string ColumnBytes(sqlite3_stmt* st, int column) {
  const void* p = sqlite3_column_blob(st, column);
  int n = sqlite3_column_bytes(st, column);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

// Resets the statement and drops its bindings when the scope ends, so a
// cached statement never holds a caller's buffer.
struct StmtScope {
  sqlite3_stmt* st;
  ~StmtScope() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

Error Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : SQLiteError(db, rc);
}

// One integer from a PRAGMA or query.
Result<int64_t> QueryInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) return SQLiteError(db, rc);
  rc = sqlite3_step(st);
  int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SQLiteError(db, rc);
  return v;
}

Error CheckIntegrity(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return SQLiteError(db, rc);
  rc = sqlite3_step(st);
  std::string verdict = rc == SQLITE_ROW ? ColumnBytes(st, 0) : "";
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SQLiteError(db, rc);
  // quick_check answers with the single row ok or with the first problem it finds. A result
  // without a row leaves the verdict empty and counts as corrupt too.
  if (verdict != "ok") return DamageError(Damage::kCorrupt, sqlite3_errstr(SQLITE_CORRUPT));
  return {};
}

// Sets up a fresh file, or checks that an existing one is ours and sound.
Error PrepareSchema(sqlite3* db) {
  // Exclusive mode before the log is switched on keeps the log's index in
  // this process's memory instead of a shared -shm file.
  if (Error e = Exec(db, "PRAGMA locking_mode=EXCLUSIVE")) return e;
  if (Error e = Exec(db, "PRAGMA journal_mode=WAL")) return e;
  // A cache: a commit survives the process dying; only a power loss may take
  // the last commits back, never the file's consistency.
  if (Error e = Exec(db, "PRAGMA synchronous=NORMAL")) return e;
  auto tables = QueryInt(db, "SELECT count(*) FROM sqlite_schema");
  if (!tables) return tables.error();
  auto app = QueryInt(db, "PRAGMA application_id");
  if (!app) return app.error();
  auto version = QueryInt(db, "PRAGMA user_version");
  if (!version) return version.error();
  // All three at zero means an empty database. One that has tables but no application id belongs
  // to something else and ends as a version mismatch below.
  if (*tables == 0 && *app == 0 && *version == 0) {
    // The table and its numbers go in together: a crash in between would otherwise leave a file
    // that the next open refuses.
    if (Error e = Exec(db, "BEGIN")) return e;
    if (Error e = Exec(db, kSchema)) {
      Exec(db, "ROLLBACK");
      return e;
    }
    return Exec(db, "COMMIT");
  }
  if (*app != kApplicationID || *version != kSchemaVersion) {
    return DamageError(Damage::kVersionMismatch, "version mismatch");
  }
  auto ours = QueryInt(db, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='kv'");
  if (!ours) return ours.error();
  if (*ours != 1) return DamageError(Damage::kVersionMismatch, "version mismatch");
  return CheckIntegrity(db);
}

// Polls with non-blocking attempts, since a blocking flock takes no time limit. With 25 ms the
// tries come at about 0, 10, 20 and 25 ms; a timeout of zero still makes one try.
Error LockWithin(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return SysError("lock", errno);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ErrTimeout();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), deadline - now));
  }
}

// The argument is a plain index, so the order of the texts must match the order of Store::Stmt.
const char* StatementText(int s) {
  static const char* const kText[] = {
      "SELECT value FROM kv WHERE bucket=?1 AND key=?2",
      "INSERT INTO kv(bucket,key,value) VALUES(?1,?2,?3) ON CONFLICT(bucket,key) DO UPDATE SET "
      "value=excluded.value WHERE kv.value IS NOT NULL",
      "DELETE FROM kv WHERE bucket=?1 AND key=?2 AND value IS NOT NULL",
      "INSERT INTO kv(bucket,key,value) VALUES(?1,?2,NULL) ON CONFLICT(bucket,key) DO NOTHING",
      "SELECT value IS NULL FROM kv WHERE bucket=?1 AND key=?2",
      "DELETE FROM kv WHERE bucket>=?1 AND bucket<?2",
      "DELETE FROM kv WHERE bucket=?1 AND key=?2 AND value IS NULL",
      "SELECT key, value FROM kv WHERE bucket=?1 ORDER BY key",
      "BEGIN",
      "BEGIN IMMEDIATE",
      "COMMIT",
      "ROLLBACK",
  };
  return kText[s];
}

}  // namespace

const Error& ErrTimeout() {
  static const Error e = Error::New("timeout");
  return e;
}
// DeleteIn also returns this when the name holds a plain value, as NestedIn does not tell that
// from a missing name.
const Error& ErrBucketNotFound() {
  static const Error e = Error::New("bucket not found");
  return e;
}
// Signals a clash of kinds: Put on a nested bucket's name, or creating a bucket where a plain
// value sits. It is not recorded in the Tx, so a callback that swallows it can still commit.
const Error& ErrIncompatibleValue() {
  static const Error e = Error::New("incompatible value");
  return e;
}
const Error& ErrTxClosed() {
  static const Error e = Error::New("tx closed");
  return e;
}
const Error& ErrReadOnlyTx() {
  static const Error e = Error::New("tx not writable");
  return e;
}

Error DamageError(Damage kind, std::string text) {
  return Error(std::make_shared<DamageNode>(kind, std::move(text)));
}

std::optional<Damage> DamageOf(const Error& error) {
  if (auto* d = error.As<DamageNode>()) return d->kind();
  return std::nullopt;
}

// Bucket

std::optional<std::string> Bucket::Get(std::string_view key) const { return tx_->Get(path_, key); }
// A Bucket works through its Tx pointer, so it must not be used after the callback that received
// the Tx has returned.
Error Bucket::Put(std::string_view key, std::string_view value) const { return tx_->Put(path_, key, value); }
Error Bucket::Delete(std::string_view key) const { return tx_->Delete(path_, key); }
std::optional<Bucket> Bucket::Nested(std::string_view name) const { return tx_->NestedIn(path_, name); }
Result<Bucket> Bucket::CreateBucketIfNotExists(std::string_view name) const {
  return tx_->CreateIn(path_, name);
}
Error Bucket::DeleteBucket(std::string_view name) const { return tx_->DeleteIn(path_, name); }
Error Bucket::ForEach(const std::function<Error(std::string_view, const std::string*)>& fn) const {
  return tx_->ForEachIn(path_, fn);
}

// Tx

std::optional<Bucket> Tx::TopBucket(std::string_view name) { return NestedIn({}, name); }
Result<Bucket> Tx::CreateBucketIfNotExists(std::string_view name) { return CreateIn({}, name); }
Error Tx::DeleteBucket(std::string_view name) { return DeleteIn({}, name); }

Error Tx::ForEachBucket(const std::function<Error(std::string_view)>& fn) {
  return ForEachIn({}, [&](std::string_view name, const std::string* value) -> Error {
    if (value) return {};
    return fn(name);
  });
}

// Joins the encoded names without looking the buckets up, so names a and b give 61 00 01 62 00 01
// in hex. A missing bucket simply has no matching row and yields nullopt.
std::optional<std::string> Tx::GetAt(std::initializer_list<std::string_view> path, std::string_view key) {
  std::string p;
  for (std::string_view name : path) AppendName(p, name);
  return Get(p, key);
}

Error Tx::Fail(int code) {
  // The first failure wins, so later ones that follow from it cannot hide the cause. Lookups
  // return nullopt both for a missing key and for a failure; this record is how Run tells them
  // apart.
  if (!failed_) failed_ = SQLiteError(store_->db_, code);
  return failed_;
}

std::optional<std::string> Tx::Get(const std::string& path, std::string_view key) {
  if (failed_) return std::nullopt;
  sqlite3_stmt* st = store_->Prepared(Store::kGet);
  if (!st) return Fail(sqlite3_errcode(store_->db_)), std::nullopt;
  StmtScope scope{st};
  Bind(st, 1, path);
  Bind(st, 2, key);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return Fail(rc), std::nullopt;
  if (sqlite3_column_type(st, 0) == SQLITE_NULL) return std::nullopt;
  return ColumnBytes(st, 0);
}

Error Tx::Put(const std::string& path, std::string_view key, std::string_view value) {
  if (failed_) return failed_;
  if (!writable_) return ErrReadOnlyTx();
  sqlite3_stmt* st = store_->Prepared(Store::kPut);
  if (!st) return Fail(sqlite3_errcode(store_->db_));
  StmtScope scope{st};
  Bind(st, 1, path);
  Bind(st, 2, key);
  Bind(st, 3, value);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) return Fail(rc);
  // The upsert leaves a nested bucket of that name alone.
  if (sqlite3_changes(store_->db_) == 0) return ErrIncompatibleValue();
  return {};
}

// Deleting a missing key, or one that names a nested bucket, changes nothing and is no error.
Error Tx::Delete(const std::string& path, std::string_view key) {
  if (failed_) return failed_;
  if (!writable_) return ErrReadOnlyTx();
  sqlite3_stmt* st = store_->Prepared(Store::kDelete);
  if (!st) return Fail(sqlite3_errcode(store_->db_));
  StmtScope scope{st};
  Bind(st, 1, path);
  Bind(st, 2, key);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) return Fail(rc);
  return {};
}

std::optional<Bucket> Tx::NestedIn(const std::string& parent, std::string_view name) {
  if (failed_) return std::nullopt;
  sqlite3_stmt* st = store_->Prepared(Store::kIsBucket);
  if (!st) return Fail(sqlite3_errcode(store_->db_)), std::nullopt;
  StmtScope scope{st};
  Bind(st, 1, parent);
  Bind(st, 2, name);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return Fail(rc), std::nullopt;
  if (sqlite3_column_int(st, 0) == 0) return std::nullopt;
  return Bucket(this, Child(parent, name));
}

Result<Bucket> Tx::CreateIn(const std::string& parent, std::string_view name) {
  if (failed_) return failed_;
  if (!writable_) return ErrReadOnlyTx();
  sqlite3_stmt* st = store_->Prepared(Store::kCreate);
  if (!st) return Fail(sqlite3_errcode(store_->db_));
  {
    StmtScope scope{st};
    Bind(st, 1, parent);
    Bind(st, 2, name);
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) return Fail(rc);
    // One changed row means the marker is new. Zero means the key was there already, and NestedIn
    // below decides between an existing bucket and a plain value.
    if (sqlite3_changes(store_->db_) == 1) return Bucket(this, Child(parent, name));
  }
  if (auto existing = NestedIn(parent, name)) return *existing;
  // NestedIn gives nullopt for a database failure too, which must not be reported as an
  // incompatible value.
  if (failed_) return failed_;
  return ErrIncompatibleValue();
}

Error Tx::DeleteIn(const std::string& parent, std::string_view name) {
  if (failed_) return failed_;
  if (!writable_) return ErrReadOnlyTx();
  auto bucket = NestedIn(parent, name);
  if (failed_) return failed_;
  if (!bucket) return ErrBucketNotFound();
  {
    sqlite3_stmt* st = store_->Prepared(Store::kDeleteRange);
    if (!st) return Fail(sqlite3_errcode(store_->db_));
    StmtScope scope{st};
    // For a top-level bucket a, the range runs from 61 00 01 up to but not including 61 00 02 in
    // hex. That takes in its own rows and those of nested buckets such as 61 00 01 62 00 01; left
    // behind, they would reappear once buckets of the same names were created again.
    std::string end = bucket->path_;
    end.back() = '\x02';
    Bind(st, 1, bucket->path_);
    Bind(st, 2, end);
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) return Fail(rc);
  }
  // The marker row in the parent goes last.
  sqlite3_stmt* st = store_->Prepared(Store::kDeleteMarker);
  if (!st) return Fail(sqlite3_errcode(store_->db_));
  StmtScope scope{st};
  Bind(st, 1, parent);
  Bind(st, 2, name);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) return Fail(rc);
  return {};
}

Error Tx::ForEachIn(const std::string& path,
                    const std::function<Error(std::string_view, const std::string*)>& fn) {
  if (failed_) return failed_;
  // Rows are read first: the callback may change the bucket it walks.
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  {
    sqlite3_stmt* st = store_->Prepared(Store::kList);
    if (!st) return Fail(sqlite3_errcode(store_->db_));
    StmtScope scope{st};
    Bind(st, 1, path);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::optional<std::string> value;
      if (sqlite3_column_type(st, 1) != SQLITE_NULL) value = ColumnBytes(st, 1);
      rows.emplace_back(ColumnBytes(st, 0), std::move(value));
    }
    if (rc != SQLITE_DONE) return Fail(rc);
  }
  // The callback sees the rows as they were read: one it deletes on the way is still visited, one
  // it adds is not. A null value pointer marks a nested bucket.
  for (const auto& [key, value] : rows) {
    if (Error e = fn(key, value ? &*value : nullptr)) return e;
  }
  return {};
}

// Store

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, OpenOptions options) {
  // The file keeps the names the user visited: for the user alone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open " + path, errno);
  struct stat st {};
  // Takes group and other rights away from an existing file, say 0644 to 0600, and leaves the
  // owner's bits as they are.
  if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) fchmod(fd, st.st_mode & 0700);
  if (Error e = LockWithin(fd, options.lock_timeout)) {
    ::close(fd);
    return e;
  }
  std::unique_ptr<Store> store(new Store());
  store->path_ = path;
  // From here on the Store owns the descriptor, and Close on the failure paths below releases both
  // it and the database handle.
  store->lock_fd_ = fd;
  int rc = sqlite3_open_v2(path.c_str(), &store->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SQLiteError(store->db_, rc);
    store->Close();
    return e;
  }
  if (Error e = PrepareSchema(store->db_)) {
    store->Close();
    return e;
  }
  return store;
}

Store::~Store() { Close(); }

sqlite3_stmt* Store::Prepared(Stmt s) {
  // Compiled on first use and kept until Close. After a failure the slot stays null, so the next
  // call tries again, and the caller reads the reason from the handle's error code.
  if (!stmts_[s]) {
    if (sqlite3_prepare_v3(db_, StatementText(s), -1, SQLITE_PREPARE_PERSISTENT, &stmts_[s], nullptr) !=
        SQLITE_OK) {
      stmts_[s] = nullptr;
    }
  }
  return stmts_[s];
}

Error Store::Run(bool writable, const std::function<Error(Tx&)>& fn) {
  std::lock_guard lock(mu_);
  if (!db_) return ErrTxClosed();
  // One connection, one process, and this lock: a read sees no one else's
  // half-done write, so it needs no SQLite transaction of its own.
  if (!writable) {
    Tx tx(this, false);
    Error e = fn(tx);
    return tx.failed_ ? tx.failed_ : e;
  }
  auto step = [&](Stmt s) -> int {
    sqlite3_stmt* st = Prepared(s);
    if (!st) return sqlite3_errcode(db_);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  };
  if (int rc = step(kBeginWrite); rc != SQLITE_OK) return SQLiteError(db_, rc);
  Tx tx(this, true);
  Error e = fn(tx);
  // The recorded failure outranks the callback's own result, so a callback that overlooked a
  // failed write is still rolled back.
  if (tx.failed_) e = tx.failed_;
  if (e) {
    step(kRollback);
    return e;
  }
  if (int rc = step(kCommit); rc != SQLITE_OK) {
    Error commit = SQLiteError(db_, rc);
    // A failed commit may or may not have ended the transaction. Autocommit still off means it is
    // open, and the next BEGIN would fail inside it.
    if (!sqlite3_get_autocommit(db_)) step(kRollback);
    return commit;
  }
  return {};
}

Error Store::View(const std::function<Error(Tx&)>& fn) { return Run(false, fn); }
Error Store::Update(const std::function<Error(Tx&)>& fn) { return Run(true, fn); }
// Each batch commits alone; with the log synced only at checkpoints a commit
// is cheap enough that grouping callers would save little.
Error Store::Batch(const std::function<Error(Tx&)>& fn) { return Run(true, fn); }

Error Store::Close() {
  std::lock_guard lock(mu_);
  Error result;
  if (db_) {
    // sqlite3_close refuses with SQLITE_BUSY while prepared statements exist, so they are
    // finalized first.
    for (auto& st : stmts_) {
      if (st) sqlite3_finalize(st);
      st = nullptr;
    }
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) result = SQLiteError(db_, rc);
    db_ = nullptr;
  }
  // The flock goes last: SQLite's own locks are gone by now.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    // Together with the null db_ this lets the destructor run Close again after an explicit call.
    lock_fd_ = -1;
  }
  return result;
}

Error RemoveStoreFiles(const std::string& path) {
  // The side files go first, so that a crash in between cannot leave an old log beside a database
  // newly made under the same name. A main file that is already missing counts as removed.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove " + path, errno);
  return {};
}

}  // namespace corvane::cachefile
