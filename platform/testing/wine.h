#pragma once
// Test helper: a Wine prefix of the test's own under its temporary folder,
// made by wineboot (inside a network namespace when given, so that the
// prefix's server and every program of it live there), programs run in it with
// a time limit, and its server ended when the object goes. Never the user's
// default prefix.

#include <filesystem>
#include <string>

namespace tarvo::platform::testing {

class WinePrefixFixture {
 public:
  WinePrefixFixture(const std::filesystem::path& dir, std::string netns = "");
  ~WinePrefixFixture();
  WinePrefixFixture(const WinePrefixFixture&) = delete;
  WinePrefixFixture& operator=(const WinePrefixFixture&) = delete;

  // Empty when Wine is missing or the prefix could not be made.
  const std::string& missing() const { return missing_; }
  const std::filesystem::path& prefix() const { return prefix_; }
  // A shell command line that runs a Windows program with its arguments (each
  // already quoted for the shell) in the prefix, ended after time_limit_s.
  std::string Command(const std::string& program_and_args, int time_limit_s) const;

  // The loader and the server of Debian's wine64, or empty when missing.
  static std::string Loader();
  static std::string Server();

 private:
  std::string Env() const;
  std::filesystem::path prefix_;
  std::string netns_;
  std::string missing_;
};

// Compiles a C source into a 64-bit Windows program with mingw-w64 (the
// arguments after the output go to the linker, e.g. "-lws2_32"). Empty on
// success, else why not.
std::string BuildWindowsProgram(const std::filesystem::path& source, const std::filesystem::path& out,
                                const std::string& libraries);

}  // namespace tarvo::platform::testing
