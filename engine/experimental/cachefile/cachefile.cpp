/*
 * Keeps the engine's saved state in one transactional store file and throws the file away when it
 * is damaged. Start opens the store and drops unknown buckets; after that the load and save
 * methods go through Run, which takes the current store from db_, runs one transaction and calls
 * Reset when the result reports damage. Two kinds of write can be deferred: rejected answers wait
 * in save_rdrc_ for a posted task, and fake-IP metadata waits in pending_metadata_ for the
 * MetadataSaver thread. Close flushes both before it closes the store, and operations after that
 * get ErrTxClosed.
 */
#include "engine/experimental/cachefile/cachefile.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <vector>

#include "engine/adapter/service_map.h"

namespace corvane::cachefile {
namespace {

constexpr std::chrono::seconds kDefaultRDRCTimeout{7 * 24 * 3600};
constexpr int kOpenTries = 10;

// Buckets that CleanUp keeps. The fake-IP buckets are absent because CleanUp spares them by their
// fakeip_ prefix, and only at the top level.
const char* const kBucketNameList[] = {kBucketSelected, kBucketExpand, kBucketMode, kBucketRuleSet,
                                       kBucketRDRC};

bool Known(std::string_view name) {
  for (const char* known : kBucketNameList) {
    if (name == known) return true;
  }
  return false;
}

// Gives 4 bytes for IPv4 and 16 for IPv6, which AddressFromBytes tells apart by length. Neither
// can equal kKeyMetadata, whose 15 characters share the kBucketFakeIP bucket with these keys.
std::string AddressBytes(const IPAddr& address) {
  if (address.Is4()) {
    auto b = address.As4();
    return std::string(b.begin(), b.end());
  }
  auto b = address.As16();
  return std::string(b.begin(), b.end());
}

std::optional<IPAddr> AddressFromBytes(std::string_view b) {
  if (b.size() == 4) {
    std::array<uint8_t, 4> v;
    std::copy(b.begin(), b.end(), v.begin());
    return IPAddr::From4(v);
  }
  if (b.size() == 16) {
    std::array<uint8_t, 16> v;
    std::copy(b.begin(), b.end(), v.begin());
    return IPAddr::From16(v);
  }
  return std::nullopt;
}

// The query type (big-endian) and the name: the key of one rejected answer.
// DNS names fit the stack buffer; longer texts still work, from the heap.
class RDRCKeyBuffer {
 public:
  // Type 28 with example.com. gives the bytes 00 1C and then the name. A name of 255 bytes makes n
  // 257 and still fits stack_; one of 256 goes to heap_. view_ points into the object itself, so
  // the buffer must outlive the use of view() and must not be copied.
  RDRCKeyBuffer(const std::string& name, uint16_t qtype) {
    size_t n = name.size() + 2;
    char* p = n <= sizeof(stack_) ? stack_ : (heap_.resize(n), heap_.data());
    p[0] = static_cast<char>(qtype >> 8);
    p[1] = static_cast<char>(qtype);
    std::copy(name.begin(), name.end(), p + 2);
    view_ = std::string_view(p, n);
  }
  std::string_view view() const { return view_; }

 private:
  char stack_[2 + 255];
  std::string heap_;
  std::string_view view_;
};

// A metadata record whose data end inside one of its four length fields was
// cut short on disk: damage, not a record that merely fails to decode.
bool MetadataCutInLength(std::string_view data) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (data.size() - pos < 2) return true;
    size_t n = static_cast<uint8_t>(data[pos]) << 8 | static_cast<uint8_t>(data[pos + 1]);
    pos += 2;
    // With a length of 5 and 3 bytes left it is the item that is cut, which is left to the decoder
    // to refuse.
    if (data.size() - pos < n) return false;
    pos += n;
  }
  return false;
}

}  // namespace

CacheFile::CacheFile(const ContextPtr& ctx, const option::CacheFileOptions& options)
    : CacheFile(ctx, options, Tuning{}) {}

// A non-empty cache id gets a leading zero byte, which keeps its bucket apart from fixed names
// such as selected and lets CleanUp recognise it. The RDRC lifetime is zero when storing is off,
// the configured value when that is positive, and otherwise seven days.
CacheFile::CacheFile(const ContextPtr& ctx, const option::CacheFileOptions& options, Tuning tuning)
    : ctx_(ctx),
      path_(options.path.empty() ? "cache.db" : options.path),
      cache_id_(options.cache_id.empty() ? std::string() : std::string(1, '\0') + options.cache_id),
      store_fakeip_(options.store_fakeip),
      store_rdrc_(options.store_rdrc),
      rdrc_timeout_(!options.store_rdrc                                  ? std::chrono::nanoseconds(0)
                    : options.rdrc_timeout > std::chrono::nanoseconds(0) ? options.rdrc_timeout
                                                                         : kDefaultRDRCTimeout),
      tuning_(std::move(tuning)) {}

CacheFile::~CacheFile() { Close(); }

std::shared_ptr<Store> CacheFile::DB() const {
  std::lock_guard lock(db_mu_);
  return db_;
}

// Acts only at the initialize stage. db_ is set last, after the clean-up has succeeded, so until
// then other calls get ErrTxClosed and do not see a half-prepared store.
Error CacheFile::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateInitialize) return {};
  Result<std::unique_ptr<Store>> opened = ErrTimeout();
  // A timeout goes straight to the next try; other errors wait for retry_delay first. Damage also
  // removes the files, so the next try begins anew, and the damage error is returned if they
  // cannot be removed.
  for (int i = 0; i < kOpenTries; ++i) {
    opened = Store::Open(path_, {tuning_.lock_timeout});
    if (opened.ok()) break;
    const Error& err = opened.error();
    if (err.Is(ErrTimeout())) continue;
    if (DamageOf(err)) {
      if (RemoveStoreFiles(path_)) return err;
    }
    std::this_thread::sleep_for(tuning_.retry_delay);
  }
  if (!opened.ok()) return opened.error();
  std::shared_ptr<Store> db = std::move(opened).value();
  if (Error e = db->Batch([this](Tx& tx) { return CleanUp(tx); })) {
    db->Close();
    return e;
  }
  std::lock_guard lock(db_mu_);
  db_ = std::move(db);
  return {};
}

Error CacheFile::CleanUp(Tx& tx) const {
  // Names are gathered before anything is deleted, so no bucket goes away during the walk over
  // them.
  std::vector<std::string> names;
  if (Error e = tx.ForEachBucket([&](std::string_view name) {
        names.emplace_back(name);
        return Error();
      })) {
    return e;
  }
  for (const std::string& name : names) {
    // A leading zero byte marks a cache-id namespace, whether or not it is this object's own.
    // Inside it only unknown nested buckets go; plain keys, which arrive with a non-null value,
    // stay.
    if (!name.empty() && name[0] == '\0') {
      auto ns = tx.TopBucket(name);
      if (!ns) continue;
      std::vector<std::string> nested;
      ns->ForEach([&](std::string_view key, const std::string* value) {
        if (!value && !Known(key)) nested.emplace_back(key);
        return Error();
      });
      for (const auto& n : nested) ns->DeleteBucket(n);
    } else if (!Known(name) && !name.starts_with("fakeip_")) {
      tx.DeleteBucket(name);
    }
  }
  return {};
}

// The order matters: the metadata thread is joined and the rejections are saved while db_ is still
// set, since both write through Run. A second call finds no thread and no store and returns no
// error. metadata_stop_ is not set back, so deferred metadata saves stay off afterwards.
Error CacheFile::Close() {
  {
    std::unique_lock lock(metadata_mu_);
    metadata_stop_ = true;
  }
  metadata_cv_.notify_all();
  if (metadata_thread_.joinable()) metadata_thread_.join();
  // Rejections whose save has not run yet are written now: a save task that
  // comes after the store is closed would lose them.
  std::set<RDRCKey> unsaved;
  {
    std::unique_lock lock(save_rdrc_mu_);
    unsaved.swap(save_rdrc_);
  }
  // Saved without holding save_rdrc_mu_, which LoadRDRC needs. A queued task that runs from now on
  // finds its key gone and returns.
  for (const auto& [t, n, q] : unsaved) SaveRDRC(t, n, q);
  std::shared_ptr<Store> db;
  {
    std::lock_guard lock(db_mu_);
    db = std::move(db_);
  }
  if (!db) return {};
  return db->Close();
}

// The local shared_ptr keeps the store alive through the transaction even if Close or Reset takes
// it out of db_. An operation that meets damage is not repeated: its caller gets the error, and
// later calls use whatever store Reset left in place.
Error CacheFile::Run(TxKind kind, const std::function<Error(Tx&)>& fn) {
  std::shared_ptr<Store> db = DB();
  if (!db) return ErrTxClosed();
  Error err = kind == TxKind::kView ? db->View(fn) : kind == TxKind::kUpdate ? db->Update(fn) : db->Batch(fn);
  if (!DamageOf(err)) return err;
  Reset(db);
  return Wrap(err, "database corrupted");
}

// reset_mu_ lets one caller at a time replace the store, and is taken before db_mu_. Of two
// threads that meet damage in the same store, the second finds another pointer in db_ and leaves
// the new file alone.
void CacheFile::Reset(const std::shared_ptr<Store>& damaged) {
  std::lock_guard reset(reset_mu_);
  // Another caller met the same damage and already started anew.
  if (DB() != damaged) return;
  damaged->Close();
  RemoveStoreFiles(path_);
  auto opened = Store::Open(path_, {tuning_.lock_timeout});
  if (!opened.ok()) return;  // the closed store stays: later operations fail
  std::lock_guard lock(db_mu_);
  db_ = std::move(opened).value();
}

std::optional<Bucket> CacheFile::NamespacedBucket(Tx& tx, const char* name) const {
  if (cache_id_.empty()) return tx.TopBucket(name);
  auto ns = tx.TopBucket(cache_id_);
  if (!ns) return std::nullopt;
  return ns->Nested(name);
}

Result<Bucket> CacheFile::CreateNamespacedBucket(Tx& tx, const char* name) const {
  if (cache_id_.empty()) return tx.CreateBucketIfNotExists(name);
  auto ns = tx.CreateBucketIfNotExists(cache_id_);
  if (!ns.ok()) return ns.error();
  return ns->CreateBucketIfNotExists(name);
}

// The mode bucket stays at the top level even with a cache id; the id is the key instead. An id
// configured as "default" does not collide with kCacheIDDefault, since it begins with a zero byte.
// A missing entry or a failed read gives an empty string.
std::string CacheFile::LoadMode() {
  std::string mode;
  Run(TxKind::kView, [&](Tx& tx) {
    if (auto b = tx.TopBucket(kBucketMode))
      mode = b->Get(cache_id_.empty() ? kCacheIDDefault : cache_id_).value_or("");
    return Error();
  });
  return mode;
}

Error CacheFile::StoreMode(const std::string& mode) {
  return Run(TxKind::kBatch, [&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kBucketMode);
    if (!b.ok()) return b.error();
    return b->Put(cache_id_.empty() ? kCacheIDDefault : cache_id_, mode);
  });
}

std::string CacheFile::LoadSelected(const std::string& group) {
  std::string selected;
  Run(TxKind::kView, [&](Tx& tx) {
    if (auto b = NamespacedBucket(tx, kBucketSelected)) selected = b->Get(group).value_or("");
    return Error();
  });
  return selected;
}

Error CacheFile::StoreSelected(const std::string& group, const std::string& selected) {
  return Run(TxKind::kBatch, [&](Tx& tx) -> Error {
    auto b = CreateNamespacedBucket(tx, kBucketSelected);
    if (!b.ok()) return b.error();
    return b->Put(group, selected);
  });
}

std::optional<adapter::SavedBinary> CacheFile::LoadRuleSet(const std::string& tag) {
  std::optional<std::string> bytes;
  Run(TxKind::kView, [&](Tx& tx) {
    if (auto b = NamespacedBucket(tx, kBucketRuleSet)) bytes = b->Get(tag);
    return Error();
  });
  // Missing, empty and undecodable copies all read as none. An undecodable one does not reset the
  // file, because decoding happens after the transaction.
  if (!bytes || bytes->empty()) return std::nullopt;
  adapter::SavedBinary saved;
  if (saved.UnmarshalBinary(std::vector<uint8_t>(bytes->begin(), bytes->end()))) return std::nullopt;
  return saved;
}

Error CacheFile::SaveRuleSet(const std::string& tag, const adapter::SavedBinary& saved) {
  auto bytes = saved.MarshalBinary();
  if (!bytes.ok()) return bytes.error();
  std::string_view value(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return Run(TxKind::kBatch, [&](Tx& tx) -> Error {
    auto b = CreateNamespacedBucket(tx, kBucketRuleSet);
    if (!b.ok()) return b.error();
    return b->Put(tag, value);
  });
}

bool CacheFile::LoadRDRC(const std::string& transport, const std::string& name, uint16_t qtype) {
  {
    std::shared_lock lock(save_rdrc_mu_);
    if (!save_rdrc_.empty() && save_rdrc_.count(RDRCKey(transport, name, qtype))) return true;
  }
  RDRCKeyBuffer key(name, qtype);
  bool expired = false;
  bool found = false;
  Error err = Run(TxKind::kView, [&](Tx& tx) -> Error {
    std::optional<std::string> value = cache_id_.empty()
                                           ? tx.GetAt({kBucketRDRC, transport}, key.view())
                                           : tx.GetAt({cache_id_, kBucketRDRC, transport}, key.view());
    if (!value) return {};
    // Reported as damage so that Run starts the whole file anew; the lookup itself then answers
    // false.
    if (value->size() < 8) return DamageError(Damage::kCorrupt, "RDRC entry shorter than 8 bytes");
    uint64_t secs = 0;
    for (int i = 0; i < 8; ++i) secs = secs << 8 | static_cast<uint8_t>((*value)[i]);
    auto expires = Clock::time_point(std::chrono::seconds(static_cast<int64_t>(secs)));
    if (Now() > expires) {
      expired = true;
    } else {
      found = true;
    }
    return {};
  });
  if (err) return false;
  if (expired) {
    // A view cannot write, so the delete takes a second transaction, and the buckets are looked up
    // again because they may have changed in between.
    Run(TxKind::kUpdate, [&](Tx& tx) -> Error {
      auto rdrc = NamespacedBucket(tx, kBucketRDRC);
      if (!rdrc) return {};
      auto server = rdrc->Nested(transport);
      if (!server) return {};
      return server->Delete(key.view());
    });
    return false;
  }
  return found;
}

Error CacheFile::SaveRDRC(const std::string& transport, const std::string& name, uint16_t qtype) {
  // The fraction of the second is dropped: saved at 1700000000.7 with a lifetime of 600 s, the
  // entry expires at 1700000600, a little early rather than late.
  auto expires = std::chrono::floor<std::chrono::seconds>((Now() + rdrc_timeout_).time_since_epoch()).count();
  char value[8];
  for (int i = 0; i < 8; ++i) value[i] = static_cast<char>(static_cast<uint64_t>(expires) >> (56 - 8 * i));
  RDRCKeyBuffer key(name, qtype);
  return Run(TxKind::kBatch, [&](Tx& tx) -> Error {
    auto rdrc = CreateNamespacedBucket(tx, kBucketRDRC);
    if (!rdrc.ok()) return rdrc.error();
    auto server = rdrc->CreateBucketIfNotExists(transport);
    if (!server.ok()) return server.error();
    return server->Put(key.view(), std::string_view(value, 8));
  });
}

// Puts the key into save_rdrc_ first, so LoadRDRC answers true before the write happens. The task
// holds a shared_ptr to this object, which must therefore be owned by one. Without an io_context
// the task runs in the caller's thread before this returns.
void CacheFile::SaveRDRCAsync(const std::string& transport, const std::string& name, uint16_t qtype,
                              std::shared_ptr<log::ContextLogger> logger) {
  RDRCKey key(transport, name, qtype);
  {
    std::unique_lock lock(save_rdrc_mu_);
    save_rdrc_.insert(key);
  }
  auto task = [self = shared_from_this(), key = std::move(key), logger = std::move(logger)] {
    {
      // Close wrote it already.
      std::shared_lock lock(self->save_rdrc_mu_);
      if (!self->save_rdrc_.count(key)) return;
    }
    const auto& [t, n, q] = key;
    if (Error err = self->SaveRDRC(t, n, q); err && logger) logger->Warn("save RDRC: ", err);
    std::unique_lock lock(self->save_rdrc_mu_);
    // Erased only after the save, so LoadRDRC finds the rejection here or in the store with no gap
    // between. A failed save is erased too and not tried again.
    self->save_rdrc_.erase(key);
  };
  std::shared_ptr<boost::asio::io_context> io;
  if (auto ctx = ctx_.lock()) io = adapter::LookupService<boost::asio::io_context>(ctx);
  if (io) {
    boost::asio::post(*io, std::move(task));
  } else {
    task();
  }
}

std::optional<std::string> CacheFile::FakeIPLoad(const IPAddr& address) {
  std::optional<std::string> domain;
  std::string key = AddressBytes(address);
  Run(TxKind::kView, [&](Tx& tx) {
    if (auto b = tx.TopBucket(kBucketFakeIP)) domain = b->Get(key);
    return Error();
  });
  if (!domain || domain->empty()) return std::nullopt;
  return domain;
}

std::optional<IPAddr> CacheFile::FakeIPLoadDomain(const std::string& domain, bool is_ipv6) {
  std::optional<std::string> bytes;
  Run(TxKind::kView, [&](Tx& tx) {
    if (auto b = tx.TopBucket(is_ipv6 ? kBucketFakeIPDomain6 : kBucketFakeIPDomain4)) bytes = b->Get(domain);
    return Error();
  });
  if (!bytes) return std::nullopt;
  return AddressFromBytes(*bytes);
}

Error CacheFile::FakeIPStore(const IPAddr& address, const std::string& domain) {
  std::string key = AddressBytes(address);
  return Run(TxKind::kBatch, [&](Tx& tx) -> Error {
    auto addresses = tx.CreateBucketIfNotExists(kBucketFakeIP);
    if (!addresses.ok()) return addresses.error();
    std::optional<std::string> old = addresses->Get(key);
    if (Error e = addresses->Put(key, domain)) return e;
    auto domains = tx.CreateBucketIfNotExists(address.Is4() ? kBucketFakeIPDomain4 : kBucketFakeIPDomain6);
    if (!domains.ok()) return domains.error();
    if (old) {
      // Before the Put below, not after: when an address is stored again under the same name,
      // deleting last would remove the entry just written.
      if (Error e = domains->Delete(*old)) return e;
    }
    return domains->Put(domain, key);
  });
}

std::optional<adapter::FakeIPMetadata> CacheFile::FakeIPMetadata() {
  std::optional<adapter::FakeIPMetadata> record;
  Error err = Run(TxKind::kBatch, [&](Tx& tx) -> Error {
    record.reset();  // a batch may run more than once
    auto b = tx.TopBucket(kBucketFakeIP);
    if (!b) return {};
    auto bytes = b->Get(kKeyMetadata);
    if (!bytes || bytes->empty()) return {};
    if (MetadataCutInLength(*bytes)) return DamageError(Damage::kCorrupt, "fake-IP metadata cut short");
    // Deleted before decoding, yet a decoding failure returns an error, which rolls the
    // transaction back and leaves the record in the file.
    if (Error e = b->Delete(kKeyMetadata)) return e;
    adapter::FakeIPMetadata decoded;
    if (Error e = decoded.UnmarshalBinary(std::vector<uint8_t>(bytes->begin(), bytes->end()))) return e;
    record = decoded;
    return {};
  });
  if (err) return std::nullopt;
  return record;
}

Error CacheFile::FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) {
  auto bytes = metadata.MarshalBinary();
  if (!bytes.ok()) return bytes.error();
  std::string_view value(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return Run(TxKind::kBatch, [&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kBucketFakeIP);
    if (!b.ok()) return b.error();
    return b->Put(kKeyMetadata, value);
  });
}

// Each call replaces the waiting record and moves the due time to a full metadata_delay from now.
// The first call starts the thread, which reads this state under metadata_mu_ and so needs no
// notify; later calls wake it to pick up the new due time.
void CacheFile::FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) {
  std::unique_lock lock(metadata_mu_);
  if (metadata_stop_) return;
  pending_metadata_ = metadata;
  metadata_due_steady_ = std::chrono::steady_clock::now() + tuning_.metadata_delay;
  if (!metadata_thread_.joinable()) {
    metadata_thread_ = std::thread([this] { MetadataSaver(); });
  } else {
    metadata_cv_.notify_all();
  }
}

// The one timer of the deferred save, as a thread that Close stops: it never
// outlives the store it writes to. A record still waiting at Close is written
// then rather than lost.
void CacheFile::MetadataSaver() {
  std::unique_lock lock(metadata_mu_);
  for (;;) {
    if (!pending_metadata_) {
      metadata_cv_.wait(lock, [this] { return metadata_stop_ || pending_metadata_; });
    } else if (!metadata_stop_) {
      // May wake early, by a notify or for no reason; the test below checks the clock again, and
      // another round waits for the rest.
      metadata_cv_.wait_until(lock, metadata_due_steady_);
    }
    if (pending_metadata_ && (metadata_stop_ || std::chrono::steady_clock::now() >= metadata_due_steady_)) {
      adapter::FakeIPMetadata record = *pending_metadata_;
      pending_metadata_.reset();
      // Unlocked for the write, so callers that queue a record do not wait for the disk. A record
      // queued meanwhile is handled in another round.
      lock.unlock();
      FakeIPSaveMetadata(record);  // a failure is dropped: the next allocation saves again
      lock.lock();
    }
    if (metadata_stop_ && !pending_metadata_) return;
  }
}

Error CacheFile::FakeIPReset() {
  // Only the buckets that exist: a cache that never held an IPv6 address has
  // no IPv6 bucket, and its IPv4 mappings must go all the same.
  return Run(TxKind::kBatch, [&](Tx& tx) -> Error {
    for (const char* name : {kBucketFakeIP, kBucketFakeIPDomain4, kBucketFakeIPDomain6}) {
      if (!tx.TopBucket(name)) continue;
      if (Error e = tx.DeleteBucket(name)) return e;
    }
    return {};
  });
}

Result<std::shared_ptr<adapter::CacheFile>> New(const ContextPtr& ctx,
                                                const option::CacheFileOptions& options) {
  return std::shared_ptr<adapter::CacheFile>(std::make_shared<CacheFile>(ctx, options));
}

}  // namespace corvane::cachefile
