// The game scan's deep walk against `find <root> -type f` on one synthetic
// tree (100,000 files in 10,000 folders up to 9 deep, 60 catalogue
// executables among them) on local disk with a warm cache, the walk run
// through the scan worker as the dashboard runs it; and one running-game
// refresh's own work (500 processes matched over the catalogue, paths
// learned, the target list and its signature).
//
// Usage: discovery_bench [--runs=N] [--dir=PATH]   (default 5 runs, a folder under /var/tmp)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "desktop/app/dashboard/catalogue.h"
#include "desktop/app/dashboard/dashboard_state.h"
#include "desktop/app/dashboard/install_discovery.h"
#include "platform/drives.h"

namespace fs = std::filesystem;
using namespace tarvo::app;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's samples keep their order. The list must not be empty. With an even
// count this is the upper of the two middle values: 200 samples give index 100, 5 give index 2.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls. RUSAGE_SELF leaves out
// the find children.
long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// 10,000 folders: each new folder hangs below a random earlier one whose depth
// is below 9; ten files in each, 60 of them catalogue executables.
void MakeTree(const fs::path& root) {
  // The fixed seed gives the same sequence, and so the same tree, on each run.
  std::mt19937 rng(7);
  std::vector<std::pair<fs::path, int>> folders = {{root, 0}};
  // The root counts as a folder, so 9,999 are created below it.
  while (folders.size() < 10000) {
    // The pair is copied, not referenced: emplace_back below may reallocate the vector while
    // parent is still in use.
    auto [parent, depth] = folders[rng() % folders.size()];
    // A folder at depth 9 gets no children and another is drawn, so 9 is the deepest level.
    if (depth >= 9) continue;
    fs::path p = parent / ("d" + std::to_string(folders.size()));
    fs::create_directory(p);
    folders.emplace_back(p, depth + 1);
  }
  const auto& names = windowsPcGameProcessCandidates();
  int exes = 0;
  for (size_t i = 0; i < folders.size(); ++i) {
    for (int f = 0; f < 10; ++f) {
      std::string name = "file" + std::to_string(f) + ".dat";
      // Spreads the executables over the tree: folders 7, 167, 327 and so on, the 60th being 7 +
      // 59 * 160 = 9447. The executable replaces file0.dat, so the folder still holds ten files.
      // Names repeat if the catalogue has fewer than 60.
      if (f == 0 && exes < 60 && i % 160 == 7) name = names[exes++ % names.size()];
      std::ofstream(folders[i].first / name) << 'x';
    }
  }
}

// The time includes starting the process as well as the walk, since the clock runs from before
// fork until waitpid returns.
double RunFind(const fs::path& root) {
  std::fflush(stdout);  // else the child's exit writes our buffer a second time
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Sends the listing to /dev/null, so that printing 100,000 paths to a terminal does not count
    // as part of the walk.
    freopen("/dev/null", "w", stdout);
    execlp("find", "find", root.c_str(), "-type", "f", static_cast<char*>(nullptr));
    // Reached only if execlp fails. _exit ends the child without running the parent's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return Ms(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  fs::path base = "/var/tmp";
  for (int i = 1; i < argc; ++i) {
    // At least one run is forced, because Median needs a sample; text that is not a number reads
    // as 0 and becomes 1.
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
    if (std::strncmp(argv[i], "--dir=", 6) == 0) base = argv[i] + 6;
  }
  QCoreApplication app(argc, argv);
  // The process id in the name keeps benchmarks running at the same time out of each other's
  // trees.
  fs::path work = base / ("discovery_bench_" + std::to_string(getpid()));
  fs::path tree = work / "drive_c";
  fs::create_directories(tree);
  fs::create_directories(work / "prefix" / "dosdevices");
  fs::create_symlink(tree, work / "prefix" / "dosdevices" / "c:");
  std::printf("making the tree under %s ...\n", tree.c_str());
  std::fflush(stdout);
  MakeTree(tree);
  auto map = tarvo::platform::ReadDriveMap((work / "prefix").string());
  if (!map.ok()) {
    std::fprintf(stderr, "drive map: %s\n", map.error().Text().c_str());
    return 1;
  }
  auto files = std::make_shared<const WindowsFiles>(*map);

  RunFind(tree);  // warms the cache for both
  // Taken after the tree is built, so the later difference shows only what rises above the peak
  // reached so far; scans that stay below it show 0.
  long rss_before = PeakRssKb();
  std::vector<double> find_ms, scan_ms;
  int64_t folders = 0, found = 0;
  for (int r = 0; r < runs; ++r) {
    // Find and scan take turns within each run, so a change in the machine's load touches both
    // rather than one.
    find_ms.push_back(RunFind(tree));
    auto start = Clock::now();
    QEventLoop loop;
    // The callback must arrive while loop.exec() is running, since a quit() made earlier has no
    // effect and exec() would then wait on. It quits on failure too, leaving the counts as they
    // were.
    WindowsGameScan::scan(
        files, std::nullopt, nullptr, {"C:\\"}, [] { return false; },
        [&](tarvo::Result<WindowsGameScanResult> result) {
          if (result.ok()) {
            folders = result->scannedDirectories;
            found = result->uniquePathCount();
          }
          loop.quit();
        });
    loop.exec();
    scan_ms.push_back(Ms(Clock::now() - start));
  }
  long rss_after = PeakRssKb();
  double f = Median(find_ms), s = Median(scan_ms);
  std::printf("deep scan:  folders %lld, executables found %lld\n", static_cast<long long>(folders),
              static_cast<long long>(found));
  std::printf("  find -type f   median %8.1f ms over %d runs\n", f, runs);
  std::printf("  scan (worker)  median %8.1f ms  = %.2f x find  (target <= 1.5 x and < 2000 ms)\n", s, s / f);
  std::printf("  peak RSS %ld KiB, grown by the scans %ld KiB\n", rss_after, rss_after - rss_before);

  // One refresh's own work.
  DashboardServices services;
  auto state = DashboardState::Create(services);
  const auto& titles = windowsPcGameTitles();
  // Gives the first 40 titles a stored path each, so learning starts from paths already known; the
  // catalogue must have at least 40 titles.
  for (size_t i = 0; i < 40; ++i) {
    GamePathsEntry(state->gamePaths, windowsPcGameId(titles[i]))
        .push_back("C:\\Stored\\" + std::to_string(i) + "\\game.exe");
  }
  state->customExecutables = {"D:\\Tools\\mine.exe"};
  std::vector<WindowsRunningGameProcess> procs;
  const auto& names = windowsPcGameProcessCandidates();
  for (int i = 0; i < 500; ++i) {
    // Every fifth process bears a catalogue name, 100 of the 500; the rest are helpers. The index
    // in the folder name makes all 500 paths distinct.
    std::string image = i % 5 == 0 ? names[i % names.size()] : "helper" + std::to_string(i) + ".exe";
    procs.push_back({i + 1, image, "E:\\Games\\p" + std::to_string(i) + "\\" + image, 1000 + i});
  }
  std::vector<double> refresh_us;
  for (int r = 0; r < 200; ++r) {
    auto start = Clock::now();
    // Works on a copy that this loop does not write back to the state, so the paths learned in one
    // round are not carried over by it into the next.
    GamePaths learned = state->gamePaths;
    state->runningProcesses = procs;
    bool changed = state->LearnPaths(learned, procs);
    // Cleaning runs only when something was learned; otherwise this costs a plain copy.
    GamePaths cleaned = changed ? WindowsGameProxySelection::normalizeGamePaths(learned) : learned;
    auto targets = state->_windowsGameTargets(false);
    auto signature = DashboardState::_windowsTargetsSignature(targets);
    refresh_us.push_back(Ms(Clock::now() - start) * 1000.0);
    // Printed after the sample is stored, so the output is not timed.
    if (r == 0) {
      std::printf("refresh: %zu processes, %zu targets, signature %zu bytes, paths learned: %s\n",
                  procs.size(), targets.size(), signature.size(), changed ? "yes" : "no");
    }
    (void)cleaned;
  }
  std::printf("  one refresh's own work  median %.1f us  (target < 1000 us)\n", Median(refresh_us));
  std::vector<double> copy_us, learn_us, clean_us, targets_us, sign_us;
  // Repeats the refresh with a clock reading between steps. Cleaning runs here even when nothing
  // was learned, and each step gets its own median, so the parts need not add up to the figure
  // above.
  for (int r = 0; r < 200; ++r) {
    auto a = Clock::now();
    GamePaths learned = state->gamePaths;
    state->runningProcesses = procs;
    auto b = Clock::now();
    state->LearnPaths(learned, procs);
    auto c = Clock::now();
    auto cleaned = WindowsGameProxySelection::normalizeGamePaths(learned);
    auto d = Clock::now();
    auto targets = state->_windowsGameTargets(false);
    auto e = Clock::now();
    auto signature = DashboardState::_windowsTargetsSignature(targets);
    // This f is the last clock reading and hides the find median of the same name outside the
    // loop.
    auto f = Clock::now();
    copy_us.push_back(Ms(b - a) * 1000.0);
    learn_us.push_back(Ms(c - b) * 1000.0);
    clean_us.push_back(Ms(d - c) * 1000.0);
    targets_us.push_back(Ms(e - d) * 1000.0);
    sign_us.push_back(Ms(f - e) * 1000.0);
  }
  std::printf(
      "    of it: snapshot copy %.1f us, learning %.1f us, cleaning %.1f us, target list %.1f us, signature "
      "%.1f us\n",
      Median(copy_us), Median(learn_us), Median(clean_us), Median(targets_us), Median(sign_us));
  // remove_all does not follow symbolic links: it deletes the c: link itself, and the tree goes as
  // part of the work folder.
  fs::remove_all(work);
  return 0;
}
