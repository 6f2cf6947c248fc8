#pragma once
// Replays a libFuzzer corpus in the unit tests: every file goes through the
// fuzz target's own entry, so the inputs it once found interesting (and the
// ones that crashed it) keep being checked by the ordinary builds. The test
// program compiles the target's source beside its cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tarvo::testing {

// Feeds each regular file of `dir` to the entry, in name order. A missing or
// empty folder fails: a replay that checks nothing must not pass. A crash
// ends the program, so the file's name goes to stderr first.
inline void ReplayCorpus(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(ec) << dir << ": " << ec.message();
  ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cerr << "replaying " << path.filename().string() << "\n";
    EXPECT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0) << path;
  }
}

}  // namespace tarvo::testing
