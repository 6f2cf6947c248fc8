#pragma once
// TUIC (version 5) on the wire: the command header, authentication with a
// token from the TLS exporter, connect, packets with their fragments,
// dissociate and heartbeat, and the address encoding they share.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "base/uuid.h"
#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/vellquic/hysteria2/protocol/protocol.h"
#include "engine/vellquic/hysteria2/udp_message.h"
#include "quic/session.h"
#include "quic/varint.h"

namespace corvane::vellquic::tuic {

namespace asio = boost::asio;
using hysteria2::UDPMessage;
using hysteria2::protocol::ReadFunc;
using tarvo::Socksaddr;

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kCommandAuthenticate = 0;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandPacket = 2;
inline constexpr uint8_t kCommandDissociate = 3;
inline constexpr uint8_t kCommandHeartbeat = 4;
inline constexpr size_t kAuthenticateLen = 50;
inline constexpr size_t kTokenLen = 32;
// Version, command, association ID, packet ID, fragment total and ID, size.
inline constexpr size_t kPacketFixedHeader = 10;

// Receive windows of both ends. Peers of this protocol start smaller and
// grow their windows while a transfer needs more; ours stay where they
// start, and the transport's default stream window (512 KiB) held a single
// relay to a third of a 100 Mbit/s, 40 ms path at 5 % loss, where every
// lost packet stalls the window for a round trip or more. These are the
// sizes such peers grow to.
inline constexpr uint64_t kStreamReceiveWindow = 6 * 1024 * 1024;
inline constexpr uint64_t kConnectionReceiveWindow = 15 * 1024 * 1024;

// Address type bytes (not SOCKS's).
inline constexpr uint8_t kAddressFqdn = 0x00;
inline constexpr uint8_t kAddressIPv4 = 0x01;
inline constexpr uint8_t kAddressIPv6 = 0x02;
inline constexpr uint8_t kAddressNone = 0xff;

// Addresses as UDPMessage holds them: the host text (an address in its text
// form, or a name) and the port; empty text and port 0 are the empty address.
// The encoded size of such an address.
size_t AddressSize(std::string_view host);
// Appends the encoding; "fqdn too long" for a name of 256 bytes or more.
Error WriteAddress(std::vector<uint8_t>& out, std::string_view host, uint16_t port);
Error WriteAddress(std::vector<uint8_t>& out, const Socksaddr& address);
// The same into out, which has AddressSize bytes; the name fits (checked
// before by the caller).
void PutAddress(uint8_t* out, std::string_view host, uint16_t port);
// Reads an address from bytes or from a stream. A name that is an address
// literal (an IPv6 one also in brackets) becomes the address; IPv4-mapped
// IPv6 addresses are reduced; an empty name is the empty address. Errors: "unknown address family: N", and
// "read ipv4 address", "read ipv6 address", "read fqdn" or "read port"
// with the cause.
Error ReadAddress(tarvo::quic::Reader& r, std::string& host, uint16_t& port);
asio::awaitable<Error> ReadAddress(const ReadFunc& r, std::string& host, uint16_t& port);
// The socket address of a host text and port (invalid for the empty one).
Socksaddr AddressOf(const std::string& host, uint16_t port);
// The host text of a socket address (empty for an invalid one).
std::string HostText(const Socksaddr& address);

// The token of a user: the connection's TLS exporter with the UUID's bytes
// as label and the password as context, 32 bytes. Waits for the handshake.
asio::awaitable<Result<std::vector<uint8_t>>> AuthToken(tarvo::quic::QuicConnection& conn,
                                                        const tarvo::Uuid& uuid, std::string_view password);
std::vector<uint8_t> EncodeAuthenticate(const tarvo::Uuid& uuid, std::span<const uint8_t> token);
// Header and destination, then the first payload, for one write.
Result<std::vector<uint8_t>> EncodeConnect(const Socksaddr& destination, std::span<const uint8_t> payload);
std::vector<uint8_t> EncodeDissociate(uint16_t association_id);
std::vector<uint8_t> EncodeHeartbeat();

// Packet messages. UDPMessage's session_id is the association ID.
size_t PacketHeaderSize(std::string_view host);
void PutPacketHeader(std::span<uint8_t> out, uint16_t association_id, uint16_t packet_id,
                     uint8_t fragment_total, uint8_t fragment_id, std::string_view host, uint16_t port,
                     size_t data_length);
std::vector<uint8_t> PackUDPMessage(const UDPMessage& msg);
// The bytes after the two-byte header of one datagram; msg keeps them and
// views its payload there. A size other than the bytes left: "unexpected
// EOF".
Error DecodeUDPDatagram(UDPMessage& msg, std::vector<uint8_t> datagram);
// A whole Packet datagram, header included (checked as DatagramCommand
// does; another command is "unknown command N").
Error DecodePacketDatagram(UDPMessage& msg, std::vector<uint8_t> datagram);
// From a stream after the two-byte header: exactly size payload bytes into
// a buffer of the message's own.
asio::awaitable<Error> ReadUDPMessage(UDPMessage& msg, const ReadFunc& r);
// Pieces of at most max_packet bytes viewing msg's payload; the first keeps
// the destination, later ones carry the empty address. msg itself when it
// fits; no room, or more than 255 pieces: the datagram-too-large error.
Result<std::vector<UDPMessage>> FragmentUDPMessage(const UDPMessage& msg, size_t max_packet);

// Attaches the sender named by a checked congestion name (with the clock
// ctx carries) in place of the connection's own.
void SetCongestion(const ContextPtr& ctx, tarvo::quic::QuicConnection& conn, const std::string& name,
                   tarvo::quic::ByteCount initial_packet_size);

// The command of a received datagram, checked: "invalid message" below two
// bytes, "unknown version N" for another version.
Result<uint8_t> DatagramCommand(std::span<const uint8_t> datagram);
// The same for the two bytes at the head of a stream.
Error CheckVersion(uint8_t version);
Error UnknownCommand(uint8_t command);  // "unknown command N"

}  // namespace corvane::vellquic::tuic
