#pragma once
// A scratch folder for one test, removed with everything in it when the
// object goes, and whole-file reads and writes.

#include <filesystem>
#include <string>

namespace tarvo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `content` to the file `name` in the folder; its path.
  std::string File(const std::string& name, const std::string& content) const;

  std::filesystem::path path;
};

void WriteFile(const std::filesystem::path& p, const std::string& content);
// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

}  // namespace tarvo::testing
