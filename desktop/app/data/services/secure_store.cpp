/*
 * Two stores with one callback interface: one runs a QtKeychain job per call, the other works on a
 * map. Calls return before their answer, which the Qt event loop delivers later, so a loop must
 * run. A missing key is an empty optional on read and a success on remove.
 */
#include "desktop/app/data/services/secure_store.h"

#include <qt6keychain/keychain.h>

#include <QTimer>

namespace tarvo::app {
namespace {

class KeychainStore : public SecureStore {
 public:
  explicit KeychainStore(std::string service) : service_(QString::fromStdString(service)) {}

  void read(const std::string& key, Done<Result<std::optional<std::string>>> done) override {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    Prepare(job, key);
    QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
      // The signal passes the job that emitted it, here the ReadPasswordJob made above, so the
      // downcast holds.
      auto* r = static_cast<QKeychain::ReadPasswordJob*>(j);
      if (r->error() == QKeychain::EntryNotFound) return done(std::optional<std::string>());
      if (r->error() != QKeychain::NoError)
        return done(Errorf("secure store read: {}", r->errorString().toStdString()));
      done(std::optional<std::string>(r->textData().toStdString()));
    });
    // Started only after the connection is in place, so the finish cannot be missed.
    job->start();
  }

  void write(const std::string& key, const std::string& value, Done<Error> done) override {
    auto* job = new QKeychain::WritePasswordJob(service_);
    Prepare(job, key);
    // The value passes through QString as UTF-8; bytes that are not valid UTF-8 would not read
    // back the same.
    job->setTextData(QString::fromStdString(value));
    QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
      if (j->error() != QKeychain::NoError)
        return done(Errorf("secure store write: {}", j->errorString().toStdString()));
      done(Error());
    });
    job->start();
  }

  void remove(const std::string& key, Done<Error> done) override {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    Prepare(job, key);
    QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* j) {
      if (j->error() != QKeychain::NoError && j->error() != QKeychain::EntryNotFound)
        return done(Errorf("secure store delete: {}", j->errorString().toStdString()));
      done(Error());
    });
    job->start();
  }

 private:
  // Every job goes through here before it starts. Auto-delete is what frees it, since nothing else
  // here owns the job.
  static void Prepare(QKeychain::Job* job, const std::string& key) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(key));
  }
  QString service_;
};

}  // namespace

std::shared_ptr<SecureStore> MakeKeychainStore(std::string service) {
  return std::make_shared<KeychainStore>(std::move(service));
}

// The memory store answers on the loop, as the real one does, so callers never
// see their continuation run inside their own call.
void MemorySecureStore::read(const std::string& key, Done<Result<std::optional<std::string>>> done) {
  // The outcome is settled during the call and only its delivery waits, so later changes to
  // entries or fail_with do not alter it.
  Result<std::optional<std::string>> r = std::optional<std::string>();
  if (fail_with) {
    r = fail_with;
  } else if (auto it = entries.find(key); it != entries.end()) {
    r = std::optional<std::string>(it->second);
  }
  QTimer::singleShot(0, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
}

void MemorySecureStore::write(const std::string& key, const std::string& value, Done<Error> done) {
  // A failing write leaves both entries and the writes counter as they were.
  Error e = fail_with;
  if (!e) {
    entries[key] = value;
    ++writes;
  }
  QTimer::singleShot(0, [done = std::move(done), e] { done(e); });
}

void MemorySecureStore::remove(const std::string& key, Done<Error> done) {
  Error e = fail_with;
  // Erasing an absent key does nothing, so it reports success as the keychain store does.
  if (!e) entries.erase(key);
  QTimer::singleShot(0, [done = std::move(done), e] { done(e); });
}

}  // namespace tarvo::app
