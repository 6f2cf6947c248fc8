// libFuzzer entry for the gun frame reader: the first byte sets how many
// bytes each read of the peer's stream hands over and the reader's buffer;
// any input must end in data and an error, without a crash or an
// allocation the input sized.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "engine/common/bufio/memory_stream.h"
#include "engine/transport/v2raygrpclite/gun.h"

namespace {

boost::asio::awaitable<void> ReadAll(std::shared_ptr<corvane::v2raygrpclite::GunConn> conn, size_t size) {
  std::vector<uint8_t> buf(size);
  for (;;) {
    auto r = co_await conn->Read(buf);
    if (!r) co_return;
    if (*r == 0) std::abort();  // reads give at least one byte
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context io;
  auto stream = std::make_shared<corvane::bufio::MemoryStream>(io.get_executor(),
                                                               std::span<const uint8_t>(data + 1, size - 1),
                                                               1 + (data[0] & 0x0F) * 31);
  auto conn = std::make_shared<corvane::v2raygrpclite::GunConn>(stream);
  boost::asio::co_spawn(io, ReadAll(conn, 1 + (data[0] >> 4) * 97), boost::asio::detached);
  io.run();
  return 0;
}
