#pragma once
// Finding catalogue games on the PC's fixed drives by their executables' names:
// the usual install folders (Steam libraries, launcher folders, a few names on
// every drive) or whole drives, walked in a worker thread that reports its
// progress and stops when asked.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "desktop/app/core/async.h"
#include "desktop/app/dashboard/windows_files.h"

namespace tarvo::app {

struct WindowsGameScanProgress {
  int64_t scannedDirectories = 0;
  int64_t foundExecutables = 0;
  std::string currentPath;
};

struct WindowsGameScanResult {
  // Title to its paths (1 to 8, in the order found); titles in the order first found.
  std::vector<std::pair<std::string, std::vector<std::string>>> pathsByTitle;
  int64_t scannedDirectories = 0;
  int64_t errorCount = 0;
  bool cancelled = false;
  int64_t uniquePathCount() const;
};

inline constexpr int kQuickScanDepth = 5;
inline constexpr int kScanPollMs = 75;
inline constexpr int kScanYieldMs = 16;
inline constexpr int kScanProgressMs = 250;
inline constexpr size_t kMaxLibraryFoldersBytes = 524288;

// Where the environment and the Steam client's own folders are looked up; the
// defaults read the process's environment and home.
struct DiscoveryEnvironment {
  std::optional<std::string> localAppData;  // "LOCALAPPDATA"
  std::optional<std::string> appData;       // "APPDATA"
  std::vector<std::string> linuxSteamFolders;
  static DiscoveryEnvironment FromProcess();
};

class WindowsGameInstallDiscovery {
 public:
  static std::optional<std::string> _normalizeDirectoryPath(std::string_view text);
  static std::optional<std::string> _normalizeDriveRoot(std::string_view text);

  static std::vector<std::string> quickSearchRoots(const WindowsFiles& files,
                                                   const std::vector<std::string>& drives,
                                                   const DiscoveryEnvironment& env);
  static void _addSteamLibraries(const WindowsFiles& files, const std::string& steam_folder,
                                 const std::function<void(const std::string&)>& add);

  using ProgressSink = std::function<void(const WindowsGameScanProgress&)>;
  using StopTest = std::function<bool()>;
  // The walk itself, synchronous; yield runs at least every 16 ms of it.
  static WindowsGameScanResult _scanLocal(const WindowsFiles& files, std::optional<int> maxDepth,
                                          const ProgressSink& progress, const std::vector<std::string>& roots,
                                          const StopTest& stop, const std::function<void()>& yield = {});
};

// One scan through its worker. The worker owns nothing of the caller: the
// roots go in as copies, progress and the result come back as copies through
// its outbox, and the one message the other way (stop) through its inbox.
// The thread is always joined before the scan is gone.
class WindowsGameScan : public QObject {
 public:
  using Progress = std::function<void(const WindowsGameScanProgress&)>;

  // Starts the worker's thread; throws std::system_error when it cannot.
  using WorkerStarter = std::function<std::thread(std::function<void()> body)>;

  // A negative depth fails at once; a stop test that is already true gives an
  // empty cancelled result at once. A worker that cannot start sends nothing,
  // so the scan fails as one whose worker's messages ended without a result.
  static void scan(std::shared_ptr<const WindowsFiles> files, std::optional<int> maxDepth, Progress progress,
                   std::vector<std::string> roots, std::function<bool()> stop,
                   Done<Result<WindowsGameScanResult>> done, WorkerStarter start = {});

  ~WindowsGameScan() override;

 private:
  struct Ready {};
  struct Failure {
    std::string what;
    std::string trace;
  };
  struct Exited {};
  using Message = std::variant<Ready, WindowsGameScanProgress, WindowsGameScanResult, Failure, Exited>;

  WindowsGameScan() = default;
  void Post(Message m);  // from the worker
  void Drain();          // on the loop
  void Poll();
  void Finish(Result<WindowsGameScanResult> result);

  std::shared_ptr<WindowsGameScan> self_;  // alive until finished
  std::thread worker_;
  QTimer poll_;
  std::mutex mu_;
  std::deque<Message> outbox_;
  std::deque<bool> inbox_;
  bool ready_ = false;
  bool stop_sent_ = false;
  bool finished_ = false;
  Progress progress_;
  std::function<bool()> stop_;
  Done<Result<WindowsGameScanResult>> done_;
};

}  // namespace tarvo::app
