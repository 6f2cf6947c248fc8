/*
 * Builds the trusted-root set as one PEM text and publishes it as an immutable pool. Store::New
 * fixes the base type, reads the system roots if that type needs them, creates the file watcher
 * and runs the first Update. From then on each watcher callback runs Update again, which starts
 * over from BasePool, adds the configured text, files and directories, and swaps the pool pointer
 * under access_. Pool hands out that pointer under a shared lock, so a reader keeps a complete set
 * while a newer one is installed.
 */
#include "engine/common/tls/store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/sys_error.h"
#include "engine/common/tls/files.h"

namespace corvane::tls {
namespace {

namespace fs = std::filesystem;

// Matched literally, so keys and other PEM types in the same text are passed over.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The names in a directory, in name order, leaving out links to another
// file of the same directory so that an alias is not read twice.
Result<std::vector<std::string>> UniqueEntries(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tarvo::SysError("open " + dir, ec.value());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tarvo::SysError("readdirent " + dir, ec.value());
    const fs::path& path = it->path();
    std::error_code link_ec;
    if (it->is_symlink(link_ec)) {
      fs::path target = fs::read_symlink(path, link_ec);
      // A target without a slash names a sibling: a link to "a.pem" is left out, one to
      // "../other/c.pem" is kept. A link whose target cannot be read is kept as well.
      if (!link_ec && target.native().find('/') == std::string::npos) continue;
    }
    names.push_back(path.filename().native());
  }
  // A failed increment makes the iterator equal to the end iterator, so the loop exits before its
  // own check and the error is reported here.
  if (ec) return tarvo::SysError("readdirent " + dir, ec.value());
  std::sort(names.begin(), names.end());
  return names;
}

// The operating system's roots as OpenSSL finds them: its bundle file, else
// the certificates of its directory.
Result<std::string> LoadSystemRoots() {
  std::string pool;
  std::string file = EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  if (auto content = ReadFile(file)) AppendCertificates(pool, *content);
  // The directory is tried only when the bundle is unreadable or yields no certificate; the two
  // are not merged.
  if (!pool.empty()) return pool;
  std::string dir = EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (auto names = UniqueEntries(dir)) {
    for (const auto& name : *names) {
      if (auto content = ReadFile(dir + "/" + name)) AppendCertificates(pool, *content);
    }
  }
  if (pool.empty()) return Errorf("load system root certificates: none in {} or {}", file, dir);
  return pool;
}

}  // namespace

// Each block is parsed and written out again, so the pool has one uniform encoding whatever
// surrounded the block in its source. Duplicates are not dropped: a certificate given twice is
// added and counted twice.
int AppendCertificates(std::string& pool, std::string_view pem) {
  int added = 0;
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) break;
    std::string_view block = pem.substr(at, end + kEnd.size() - at);
    // Moved past the block before parsing, so that the continue below cannot find the same block
    // again.
    at = end + kEnd.size();
    BIO* in = BIO_new_mem_buf(block.data(), int(block.size()));
    X509* x = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (!x) {
      // OpenSSL's error queue is per thread; a skipped block must not leave an entry for a later
      // call to report.
      ERR_clear_error();
      continue;
    }
    BIO* out = BIO_new(BIO_s_mem());
    if (out && PEM_write_bio_X509(out, x) == 1) {
      char* data = nullptr;
      // The data still belongs to the BIO, so it is copied into the pool before the BIO is freed.
      long n = BIO_get_mem_data(out, &data);
      pool.append(data, size_t(n));
      ++added;
    }
    BIO_free(out);
    X509_free(x);
  }
  ERR_clear_error();
  return added;
}

Result<std::shared_ptr<Store>> Store::New(const ContextPtr&, std::shared_ptr<log::ContextLogger> logger,
                                          const option::CertificateOptions& options) {
  std::shared_ptr<Store> store(new Store());
  store->logger_ = std::move(logger);
  store->store_type_ = options.store.empty() ? "system" : options.store;
  if (store->store_type_ == "system") {
    // Read once, here. Update reuses this copy, so a rebuild does not pick up later changes to the
    // system's own roots.
    auto system = LoadSystemRoots();
    if (!system) return system.error();
    store->system_pool_ = std::move(*system);
  } else if (store->store_type_ != "mozilla" && store->store_type_ != "chrome" &&
             store->store_type_ != "none") {
    return Error::New("unknown certificate store: " + store->store_type_);
  }
  store->certificate_ = JoinLines(options.certificate);
  store->certificate_paths_ = options.certificate_path;
  store->certificate_directory_paths_ = options.certificate_directory_path;

  std::vector<std::string> watched = options.certificate_path;
  watched.insert(watched.end(), options.certificate_directory_path.begin(),
                 options.certificate_directory_path.end());
  if (!watched.empty()) {
    // The store owns the watcher and the watcher owns the callback; a shared pointer in the
    // callback would close a cycle and keep the store alive.
    std::weak_ptr<Store> weak = store;
    auto watcher = tarvo::platform::FileWatcher::Create(std::move(watched), [weak](const std::string&) {
      auto self = weak.lock();
      if (!self) return;
      if (Error err = self->Update(); err && self->logger_) {
        self->logger_->Error(Wrap(err, "reload certificates"));
      }
    });
    if (!watcher) return watcher.error();
    store->watcher_ = std::move(*watcher);
  }
  // The first build must succeed, so a store that New returns has a pool.
  if (Error err = store->Update()) return Wrap(err, "initializing certificate store");
  return store;
}

Store::~Store() {
  if (watcher_) watcher_->Close();
}

Error Store::Start(adapter::StartStage stage) {
  // Other stages succeed without doing anything, as does a store with no paths, which has no
  // watcher.
  if (stage != adapter::StartStateStart || !watcher_) return {};
  return watcher_->Start();
}

Error Store::Close() {
  if (watcher_) watcher_->Close();
  return {};
}

std::shared_ptr<const RootPool> Store::Pool() {
  std::shared_lock lock(access_);
  return current_pool_;
}

Result<std::string> Store::BasePool() const {
  if (store_type_ == "mozilla" || store_type_ == "chrome") {
    // Our only offline source of either program's list is Debian's Mozilla set.
    std::string pool;
    for (std::string_view block : MozillaRoots()) AppendCertificates(pool, block);
    return pool;
  }
  if (store_type_ == "system") return system_pool_;
  if (store_type_ == "none") return std::string();
  return Error::New("unknown certificate store: " + store_type_);
}

// Works on a local text and installs it last, so each early return leaves current_pool_ as it was.
Error Store::Update() {
  auto base = BasePool();
  if (!base) return base.error();
  std::string pool = std::move(*base);
  // Inline text fails only if nothing in it parses; one good block among bad ones is enough. The
  // files below follow the same rule, but an unreadable file is also an error.
  if (!certificate_.empty() && AppendCertificates(pool, certificate_) == 0) {
    return Error::New("invalid certificate PEM strings");
  }
  for (const auto& path : certificate_paths_) {
    auto content = ReadFile(path);
    if (!content) return content.error();
    if (AppendCertificates(pool, *content) == 0) return Error::New("invalid certificate PEM file: " + path);
  }
  // Holds the first directory failure while the remaining directories are still read; it is
  // returned before the swap, so the new set is then dropped.
  Error directory_error;
  for (const auto& dir : certificate_directory_paths_) {
    auto names = UniqueEntries(dir);
    if (!names) {
      // A directory still to be made is no error: its creation rebuilds.
      if (tarvo::SysErrorCode(names.error()) == ENOENT) continue;
      if (!directory_error) directory_error = Wrap(names.error(), "invalid certificate directory: " + dir);
      continue;
    }
    for (const auto& name : *names) {
      // Unreadable entries, subdirectories among them, add nothing.
      if (auto content = ReadFile(dir + "/" + name)) AppendCertificates(pool, *content);
    }
  }
  if (directory_error) return directory_error;
  // Made before the lock is taken, so readers wait only for the pointer swap. use_system stays
  // false even for the "system" store, whose roots are already in the text.
  auto next = std::make_shared<const RootPool>(RootPool{std::move(pool), false});
  std::unique_lock lock(access_);
  current_pool_ = std::move(next);
  return {};
}

Result<std::shared_ptr<adapter::CertificateStore>> NewStore(const ContextPtr& ctx,
                                                            std::shared_ptr<log::ContextLogger> logger,
                                                            const option::CertificateOptions& options) {
  auto store = Store::New(ctx, std::move(logger), options);
  if (!store) return store.error();
  return std::shared_ptr<adapter::CertificateStore>(std::move(*store));
}

}  // namespace corvane::tls
