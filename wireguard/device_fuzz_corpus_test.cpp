// The device fuzzer's corpus, replayed through its entry: configuration
// texts, an initiation from the fixed peer (plain and with garbage after
// it) and whatever the fuzzer kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tarvo::wireguard {
namespace {

TEST(DeviceFuzzCorpus, EveryInputIsHandled) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(WIREGUARD_DEVICE_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    ++n;
  }
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace tarvo::wireguard
