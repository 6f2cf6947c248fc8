/*
 * Fetches the release document over HTTPS and, when its tag gives a higher number than kVersion,
 * downloads, checks and starts the installer it lists. CheckForUpdate drives this in a fixed
 * order: ParseRelease, VersionValue, the question to the user, DownloadFile, VerifyAuthenticode,
 * Launch; a step that fails prints its message and ends the run. The download lives in a new
 * folder that is removed when the download or the signature check fails. Once Launch has been
 * tried the folder stays, because a started installer is not waited for and a failed start tells
 * the user to run the file by hand.
 */
#include "vantrell/cli/update.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/system.h"
#include "vantrell/cli/authenticode.h"
#include "vantrell/cli/crl_source.h"
#include "vantrell/cli/https.h"
#include "vantrell/cli/options.h"
#include "vantrell/cli/profile.h"

#ifndef VANTRELL_UPDATE_HOST_DEFAULT
#define VANTRELL_UPDATE_HOST_DEFAULT "releases.vantrell.invalid"
#endif
#ifndef VANTRELL_UPDATE_PUBLISHER_DEFAULT
#define VANTRELL_UPDATE_PUBLISHER_DEFAULT "Halvorn"
#endif

namespace vantrell::cli {

namespace {

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxUrlPath = 2'047;

bool EndsWithExe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".exe";
}

// The extension is matched in either case, the words as spelled: Setup.EXE passes, SETUP.exe and
// Setup.msi do not. The size test rules out a bare ".exe".
bool InstallerName(const std::string& name) {
  if (name.size() <= 4 || !EndsWithExe(name)) return false;
  for (const char* word : {"setup", "Setup", "installer", "Installer", "Vantrell"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

// One dotted part: its number, and where the next begins (nullptr when none).
long VersionPart(const char** p) {
  if (*p == nullptr) return 0;
  char* end = nullptr;
  // strtol takes a sign, so a part can come out negative; VersionValue turns that into 0. Text
  // after the digits that is not a dot ends the version: in "4.3-rc.1" the second part is 3 and
  // the third is 0.
  long value = std::strtol(*p, &end, 10);
  if (end == *p) value = 0;
  *p = *end == '.' ? end + 1 : nullptr;
  return value;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// pread leaves the descriptor's offset alone. A file that ends before the size fstat gave counts
// as a failure, while an empty file succeeds with an empty string.
bool ReadWhole(int fd, std::string* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Starts the installer and does not wait for it; 0, or the errno of the
// failed start.
int Launch(const UpdateSettings& settings, int fd, const std::string& path) {
  bool privileged = tarvo::platform::IsElevated();
  // An empty launcher after this line means that the process is already elevated and runs the file
  // itself; a launcher from the settings is used with or without privileges.
  std::string launcher = settings.launcher.empty() && !privileged ? "/usr/bin/pkexec" : settings.launcher;
  if (!launcher.empty()) {
    // A launcher takes a path: it must still name the file that was checked
    // (only its owner could have changed the private folder).
    struct stat checked {
    }, named{};
    // lstat does not follow a symbolic link, so a link put at the path has an inode of its own and
    // fails the comparison.
    if (::fstat(fd, &checked) != 0 || ::lstat(path.c_str(), &named) != 0 || checked.st_dev != named.st_dev ||
        checked.st_ino != named.st_ino)
      return ESTALE;
  }
  int report[2];
  // Close-on-exec turns the pipe into the start's result: a successful exec closes the child's end
  // and the parent reads end of file, a failed one sends its errno first. The parent must close
  // its own write end before reading, or end of file would never come.
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) {
    ::setsid();
    if (launcher.empty()) {
      // Already privileged: run the very file that was verified.
      char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
      // dup gives a descriptor without the close-on-exec flag, so that a script's interpreter can
      // still open the file through /dev/fd after the exec.
      int exec_fd = ::dup(fd);
      if (exec_fd >= 0) ::fexecve(exec_fd, argv, environ);
    } else {
      char* const argv[] = {const_cast<char*>(launcher.c_str()), const_cast<char*>(path.c_str()), nullptr};
      ::execv(launcher.c_str(), argv);
    }
    // Reached when the dup or the exec failed; errno is kept before write can change it. _exit
    // leaves the child's copy of the parent's stdio buffers unflushed.
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int means the start failed, and the child, which is about to exit, is reaped here.
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    return err != 0 ? err : ENOEXEC;
  }
  return 0;
}

}  // namespace

UpdateSettings UpdateSettingsFromBuild() {
  UpdateSettings s;
  const char* host = std::getenv("VANTRELL_UPDATE_HOST");
  // An empty variable counts as unset. The publisher below has no variable, so the environment
  // cannot change whose signature is asked for.
  s.host = host != nullptr && *host != '\0' ? host : VANTRELL_UPDATE_HOST_DEFAULT;
  s.publisher = VANTRELL_UPDATE_PUBLISHER_DEFAULT;
  const char* launcher = std::getenv("VANTRELL_UPDATE_LAUNCHER");
  if (launcher != nullptr) s.launcher = launcher;
  s.temp_dir = tarvo::platform::TempDir();
  return s;
}

int64_t VersionValue(const std::string& tag) {
  const char* p = tag.c_str();
  if (*p == 'v' || *p == 'V') ++p;
  long major = VersionPart(&p), minor = VersionPart(&p), patch = VersionPart(&p);
  if (major < 0 || major > 9'999) major = 0;
  if (minor < 0 || minor > 99) minor = 0;
  if (patch < 0 || patch > 99) patch = 0;
  // 4.3.0 gives 40,300 and 4.10.0 gives 41,000, so 4.10.0 is the newer one. The limit of 99 keeps
  // a part from spilling into the one above it; 4.3.100 counts as 4.3.0.
  return static_cast<int64_t>(major) * 10'000 + minor * 100 + patch;
}

Release ParseRelease(const std::string& body) {
  Release release;
  const char* text = body.c_str();
  ReadStringValue(text, "tag_name", 63, &release.tag);
  std::string object;
  const char* pos = FindArray(text, "assets");
  while (pos != nullptr && NextObject(pos, &object, &pos)) {
    std::string name, url;
    ReadStringValue(object.c_str(), "name", 255, &name);
    if (!InstallerName(name)) continue;
    ReadStringValue(object.c_str(), "browser_download_url", 1'023, &url);
    // Both kinds of slash end a folder part, so "a/b\Setup.exe" becomes Setup.exe and the file
    // stays inside the download folder.
    size_t slash = name.find_last_of("/\\");
    std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    if (file.empty() || file == "." || file == "..") continue;
    release.installer = Installer{file, url};
    break;
  }
  return release;
}

bool DownloadFile(const std::string& url, int fd) {
  HttpUrl target;
  if (!SplitUrl(url, &target.host, &target.path) || target.path.size() > kMaxUrlPath) return false;
  bool write_failed = false, refused = false;
  HttpsResult r = HttpGetFollowing(
      target, kMaxRedirects,
      [](const std::string& location, HttpUrl* next) {
        // Redirects stay on TLS.
        if (location[0] == '/') {
          next->path = location;
        } else if (location.rfind("https://", 0) != 0 || !SplitUrl(location, &next->host, &next->path)) {
          return false;
        }
        return next->path.size() <= kMaxUrlPath;
      },
      [fd, &write_failed](const char* data, size_t size) {
        write_failed = !WriteAll(fd, data, size);
        return !write_failed;
      },
      std::chrono::seconds(30), std::chrono::steady_clock::time_point::max(), &refused);
  // Another status than 200 is a failure even when the transfer itself went well, as its body is
  // not the installer.
  return !refused && r.stage == HttpsStage::kOk && r.status == 200 && !write_failed;
}

void CheckForUpdate(const UpdateSettings& settings) {
  std::printf("Checking for updates...\n\n");
  std::fflush(stdout);
  std::string body;
  HttpsResult r = HttpsGet(settings.host, kReleasePath, {{"Accept", "application/vnd.github.v3+json"}},
                           nullptr, [&body](const char* data, size_t size) {
                             // The subtraction cannot wrap, since body never grows past
                             // kMaxReleaseBody. With 262,000 bytes held, 144 more fit and 145 are
                             // refused.
                             if (size > kMaxReleaseBody - body.size()) return false;
                             body.append(data, size);
                             return true;
                           });
  if (r.stage == HttpsStage::kInit) {
    std::fprintf(stderr, "ERROR: WinHTTP init failed (%lu).\n", static_cast<unsigned long>(r.code));
    return;
  }
  if (r.stage == HttpsStage::kConnect) {
    std::fprintf(stderr, "ERROR: Connection failed.\n");
    return;
  }
  // Failures of the later stages, such as a certificate that is not trusted, are noticed here by
  // their empty body.
  if (body.empty()) {
    std::fprintf(stderr, "ERROR: No response received from GitHub.\n");
    return;
  }
  Release release = ParseRelease(body);
  if (release.tag.empty()) {
    std::fprintf(stderr, "ERROR: Could not parse release data from GitHub API.\n");
    return;
  }
  int64_t own = VersionValue(kVersion), latest = VersionValue(release.tag);
  std::printf("  Current version : %s\n", kVersion);
  std::printf("  Latest version  : %s\n\n", release.tag.c_str());
  if (own >= latest) {
    std::printf("You are already running the latest version.\n\n");
    return;
  }
  if (!release.installer) {
    std::printf("  A newer version (%s) exists but no Windows installer was\n", release.tag.c_str());
    std::printf("  found in that release yet. Check back later.\n\n");
    return;
  }
  const Installer& installer = *release.installer;
  std::printf("  Update available: %s\n\n", installer.file_name.c_str());
  std::printf("Download and install now? [Y/N]: ");
  std::fflush(stdout);
  // End of input gives EOF, which counts as no.
  int answer = std::fgetc(settings.in);
  if (answer != 'Y' && answer != 'y') {
    std::printf("\n");
    return;
  }

  // A folder of our own: in the shared temporary directory another user could
  // swap the file between its check and its start.
  std::string dir = settings.temp_dir + "/vantrell-update-XXXXXX";
  // The two ones are the slash and the closing zero byte. mkdtemp replaces the six X in place, so
  // the length tested here is still right for the final path.
  if (dir.size() + 1 + installer.file_name.size() + 1 > PATH_MAX) {
    std::fprintf(stderr, "ERROR: Temp path too long.\n");
    return;
  }
  if (::mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "ERROR: Cannot create a download folder (%s).\n", std::strerror(errno));
    return;
  }
  const std::string path = dir + "/" + installer.file_name;
  auto discard = [&dir, &path] {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  };
  std::printf("\nDownloading %s...\n", installer.file_name.c_str());
  std::fflush(stdout);
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  bool downloaded = out >= 0 && DownloadFile(installer.url, out);
  // close can report a write error held back until now. The write descriptor must also be gone
  // before the start, as executing a file that is open for writing fails with ETXTBSY.
  if (out >= 0 && ::close(out) != 0) downloaded = false;
  if (!downloaded) {
    discard();
    std::fprintf(stderr, "ERROR: Download failed.\n");
    std::fprintf(stderr, "Download manually: %s\n\n", installer.url.c_str());
    return;
  }
  std::printf("Download complete: %s\n", path.c_str());
  std::fflush(stdout);

  // Checked and started through one descriptor: what runs is what was checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::string image;
  tarvo::Error verdict;
  if (fd < 0 || !ReadWhole(fd, &image)) {
    verdict = tarvo::Error::New("cannot read the download");
  } else {
    HttpCrlSource crls;
    verdict = VerifyAuthenticode(image, settings.publisher, crls);
  }
  if (verdict) {
    if (fd >= 0) ::close(fd);
    discard();
    std::fprintf(stderr, "ERROR: The installer failed verification (%s); it was deleted.\n\n",
                 verdict.Text().c_str());
    return;
  }
  std::printf("Launching installer...\n\n");
  std::fflush(stdout);
  // fd stays open until Launch returns, because Launch compares it with the path or executes it.
  int err = Launch(settings, fd, path);
  ::close(fd);
  if (err == 0) return;
  std::fprintf(stderr, "ERROR: Could not launch installer (code %lld).\n", static_cast<long long>(err));
  std::fprintf(stderr, "Run manually: %s\n\n", path.c_str());
}

}  // namespace vantrell::cli
