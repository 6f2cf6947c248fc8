#pragma once
// The SOCKS address form: ATYP (1 IPv4, 3 domain, 4 IPv6), address, port.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::bufio {
class BufferedStream;
}
namespace corvane::adapter {
class Stream;
}

namespace corvane::socks {

// Appends the address and port; IPv4-mapped IPv6 goes out as IPv4.
void AppendAddr(std::vector<uint8_t>& out, const Socksaddr& addr);
size_t AddrLen(const Socksaddr& addr);
// The same into `out`, which holds AddrLen(addr) bytes (a header written in
// place in front of a payload).
void PutAddr(std::span<uint8_t> out, const Socksaddr& addr);
// Parses an address and port at the front of `in`; returns the bytes used.
Result<size_t> ParseAddr(std::span<const uint8_t> in, Socksaddr& out);
boost::asio::awaitable<Result<Socksaddr>> ReadAddr(bufio::BufferedStream& in);
// Writes a whole request or reply; the bytes are owned by the call, so the
// caller's buffer may go before the write ends.
boost::asio::awaitable<Error> WriteAll(adapter::Stream& s, std::vector<uint8_t> bytes);

}  // namespace corvane::socks
