#pragma once
// The command line, read left to right: help and version act where they are
// met, and the first bad option ends the program.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vantrell::cli {

inline constexpr const char* kVersion = "4.3.0";
inline constexpr size_t kMaxProfilePathChars = 259;

struct Options {
  std::string profile_path;
  int verbosity = 0;
  bool update = false;
};

void PrintBanner(FILE* out);
void PrintUsage(FILE* out, const char* program);

// The options, or the exit code when the command line already decided the
// run (help, version, an error).
std::optional<int> ParseOptions(const std::vector<std::string>& args, const char* program, Options* options,
                                FILE* out, FILE* err);

}  // namespace vantrell::cli
