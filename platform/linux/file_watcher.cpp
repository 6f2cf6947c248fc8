/*
 * Reports changes to single files by watching their directories with inotify, so a file replaced
 * by a rename is still noticed. Create makes the descriptors, Start adds the watches and launches
 * one thread, and Close stops that thread through an eventfd. The thread alone uses the pending
 * map and runs the callback, after a quiet time without further events. Watcher and thread share
 * the state, because a callback may close the watcher it was called from.
 */
#include "platform/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "base/sys_error.h"

namespace tarvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Splits at the last slash: "a/b" gives "a" and "b", "/b" gives "/" and "b", and a bare "b" gives
// "." so that there is a directory to watch.
std::pair<std::string, std::string> Split(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

struct FileWatcher::Impl {
  int inotify = -1;
  int wake = -1;
  Callback callback;
  std::chrono::milliseconds quiet{};
  std::vector<std::string> paths;
  bool started = false;
  std::atomic<bool> stopping{false};
  // Per watched directory: file name to the path as given.
  std::map<int, std::map<std::string, std::string>> by_dir;
  std::map<std::string, Clock::time_point> pending;  // path -> when it fires
  std::thread thread;
  std::once_flag closed;

  ~Impl() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  void Run() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      int timeout = -1;
      auto now = Clock::now();
      for (const auto& [path, at] : pending) {
        // Rounded up, because a wait cut down to 0 ms would make the loop spin until the entry is
        // due.
        int ms = at <= now ? 0 : int(std::chrono::ceil<std::chrono::milliseconds>(at - now).count());
        if (timeout < 0 || ms < timeout) timeout = ms;
      }
      pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      // Nothing reads the eventfd, so it stays readable after Close writes to it, and a thread
      // that was busy in a callback still sees the wake here.
      if (fds[1].revents != 0) return;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        ssize_t len = ::read(inotify, buf, sizeof buf);
        for (ssize_t at = 0; len > 0 && at < len;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + at);
          at += ssize_t(sizeof(inotify_event) + ev->len);
          // An event without a name concerns the watched directory itself, not a file in it.
          if (ev->len == 0) continue;
          auto dir = by_dir.find(ev->wd);
          if (dir == by_dir.end()) continue;
          auto file = dir->second.find(ev->name);
          if (file == dir->second.end()) continue;
          // Every further event moves the call later: one call per burst.
          pending[file->second] = Clock::now() + quiet;
        }
      }
      now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second <= now) {
          std::string path = it->first;
          it = pending.erase(it);
          // Catches a Close made while an earlier callback of this pass was running, or by that
          // callback itself.
          if (stopping) return;
          callback(path);
        } else {
          ++it;
        }
      }
    }
  }
};

Result<std::unique_ptr<FileWatcher>> FileWatcher::New(std::vector<std::string> paths, Callback callback,
                                                      std::chrono::milliseconds quiet) {
  auto watcher = Create(std::move(paths), std::move(callback), quiet);
  if (!watcher) return watcher.error();
  if (Error err = (*watcher)->Start()) return err;
  return watcher;
}

Result<std::unique_ptr<FileWatcher>> FileWatcher::Create(std::vector<std::string> paths, Callback callback,
                                                         std::chrono::milliseconds quiet) {
  auto impl = std::make_shared<Impl>();
  impl->callback = std::move(callback);
  impl->quiet = quiet;
  impl->paths = std::move(paths);
  impl->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify < 0) return Wrap(SysError("", errno), "fswatch: create fsnotify watcher");
  impl->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake < 0) return Wrap(SysError("", errno), "fswatch: create fsnotify watcher");
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

Error FileWatcher::Start() {
  if (impl_->started) return Error::New("fswatch: already started");
  impl_->started = true;
  for (const auto& path : impl_->paths) {
    auto [dir, name] = Split(path);
    int wd = inotify_add_watch(impl_->inotify, dir.c_str(),
                               IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ATTRIB);
    if (wd < 0) return Wrap(SysError("", errno), "fswatch: watch " + dir);
    // inotify returns the same descriptor for a directory it already watches, so files in one
    // directory share an entry and differ by name. The map is complete before the thread starts
    // and needs no lock.
    impl_->by_dir[wd][name] = path;
  }
  // The thread keeps its state: it may outlive a watcher closed from it.
  impl_->thread = std::thread([impl = impl_] { impl->Run(); });
  return {};
}

FileWatcher::FileWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatcher::~FileWatcher() { Close(); }

void FileWatcher::Close() {
  std::call_once(impl_->closed, [this] {
    impl_->stopping = true;
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    if (!impl_->thread.joinable()) return;
    // A thread cannot join itself, so a Close from inside the callback detaches it instead; it
    // then ends at its next check.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  });
}

}  // namespace tarvo::platform
