// The cache file's rejected-answer lookup, which the DNS client makes before
// every query a rule limits by address: LoadRDRC on a file holding 10,000
// entries (a hit, a miss), and for reference a bare SQLite point read of the
// same row through a prepared statement on a connection of its own.
//
//   cachefile_bench [--benchmark_repetitions=N]
//
// Each row reports its median over the repetitions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "engine/adapter/service_map.h"
#include "engine/experimental/cachefile/cachefile.h"

namespace {

using corvane::cachefile::CacheFile;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<CacheFile> cache;

  Fixture() {
    char tmpl[] = "/tmp/cachefile_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    corvane::option::CacheFileOptions o;
    o.enabled = true;
    o.store_rdrc = true;
    o.path = (dir / "cache.db").string();
    cache = std::make_shared<CacheFile>(corvane::Context::Background(), o);
    if (cache->Start(corvane::adapter::StartStateInitialize)) std::abort();
    for (int i = 0; i < 10000; ++i) cache->SaveRDRC("remote", "name" + std::to_string(i) + ".example.", 1);
  }
  ~Fixture() {
    cache->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_LoadRDRCHit(benchmark::State& state) {
  Fixture f;
  std::string name = "name5000.example.";
  for (auto _ : state) benchmark::DoNotOptimize(f.cache->LoadRDRC("remote", name, 1));
  if (!f.cache->LoadRDRC("remote", name, 1)) state.SkipWithError("entry missing");
}

void BM_LoadRDRCMiss(benchmark::State& state) {
  Fixture f;
  std::string name = "absent.example.";
  for (auto _ : state) benchmark::DoNotOptimize(f.cache->LoadRDRC("remote", name, 1));
}

// The same row read straight from SQLite on a file of its own with the
// same table and the same settings.
void BM_BareSQLiteRead(benchmark::State& state) {
  Fixture f;
  f.cache->Close();
  sqlite3* db = nullptr;
  sqlite3_open_v2((f.dir / "cache.db").string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE bucket=?1 AND key=?2", -1, &st, nullptr);
  std::string path = std::string("rdrc2") + std::string("\0\x01", 2) + "remote" + std::string("\0\x01", 2);
  std::string key = std::string("\0\x01", 2) + "name5000.example.";
  int rows = 0;
  for (auto _ : state) {
    sqlite3_bind_blob(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    rows += sqlite3_step(st) == SQLITE_ROW;
    benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
    sqlite3_reset(st);
  }
  if (rows == 0) state.SkipWithError("row missing");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

BENCHMARK(BM_LoadRDRCHit)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoadRDRCMiss)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSQLiteRead)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
