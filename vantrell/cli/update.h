#pragma once
// "--update": asks the release service for its latest release, compares its
// version with ours and offers to download and start a newer installer, which
// must carry the publisher's valid signature first.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace vantrell::cli {

inline constexpr const char* kReleasePath = "/repos/Halvorn/Vantrell/releases/latest";
inline constexpr size_t kMaxReleaseBody = 262'144;

struct UpdateSettings {
  std::string host;        // the release service's host
  std::string publisher;   // the installer signer's common name
  std::string launcher;    // empty: pkexec unless privileged, else the file itself
  std::string temp_dir;
  FILE* in = stdin;
};

// The build's settings; the host and the launcher may come from the
// environment (VANTRELL_UPDATE_HOST, VANTRELL_UPDATE_LAUNCHER), read only here.
UpdateSettings UpdateSettingsFromBuild();

// major * 10,000 + minor * 100 + patch of "[vV]major.minor.patch...", parts
// out of range counting as 0.
int64_t VersionValue(const std::string& tag);

struct Installer {
  std::string file_name, url;
};
struct Release {
  std::string tag;
  std::optional<Installer> installer;
};
Release ParseRelease(const std::string& body);

// Downloads `url` into the open file `fd` (empty, writable); false on any
// failure, the file's content then being undefined.
bool DownloadFile(const std::string& url, int fd);

void CheckForUpdate(const UpdateSettings& settings);

}  // namespace vantrell::cli
