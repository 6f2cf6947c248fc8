#pragma once
// The controller's named pipe: a duplex byte stream between the runner (server)
// and the agent (client). A pipe name "\\.\pipe\<tail>" names the local endpoint
// <tail>; nothing else of the name reaches the system.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarvo::platform {

class ChildProcess;

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
};

// The endpoint name behind a pipe name: the bytes after "\\.\pipe\". Fails for a
// name without that prefix, an empty tail, or one holding a NUL.
Result<std::string> PipeEndpointName(std::string_view pipe_name);

class Pipe {
 public:
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // A bound on each piece of a transfer: every single read or write that moves
  // some of the bytes must make progress within it, so a slow but live peer is
  // never cut off, while a silent one is. None waits for ever.
  using PieceTimeout = std::optional<std::chrono::milliseconds>;

  // Reads exactly n bytes; a stream that ends first is an error.
  Error ReadFull(void* buf, size_t n, PieceTimeout per_piece = std::nullopt);
  // Writes all n bytes as one unit: writers on other threads never interleave.
  Error WriteAll(const void* buf, size_t n, PieceTimeout per_piece = std::nullopt);
  // Writes a u32 little-endian byte count and the body as one unit.
  Error WriteFrame(std::string_view body, PieceTimeout per_piece = std::nullopt);
  // Ends both directions: a blocked ReadFull on another thread returns an error.
  // The descriptor stays open until destruction, so no other thread can ever
  // read from a reused descriptor number.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }

  const PeerIdentity& peer() const { return peer_; }

  // Adopts a connected stream socket (tests and the server side).
  static std::unique_ptr<Pipe> Adopt(int fd);
  // Two connected pipes, for in-process peers.
  static Result<std::pair<std::unique_ptr<Pipe>, std::unique_ptr<Pipe>>> Pair();

 private:
  explicit Pipe(int fd);
  int fd_;
  PeerIdentity peer_;
  std::mutex write_mu_;
  std::atomic<bool> shut_{false};
};

// Outcome class of one connection attempt, so callers can retry only while the
// server is not there yet.
enum class ConnectFailure { kNotListening, kOther };

struct ConnectError {
  ConnectFailure kind;
  Error error;
};

// One attempt to connect to the server of pipe_name. The server must run as
// root or as one of the trusted users (see TrustedServerUids).
std::unique_ptr<Pipe> ConnectPipe(std::string_view pipe_name, ConnectError* failure);

// The uids whose pipe servers the agent trusts: root, the real user, and the user
// who asked for the elevation (PKEXEC_UID or SUDO_UID when running as root).
bool IsTrustedServerUid(uid_t uid);

class PipeServer {
 public:
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the one-instance server endpoint of pipe_name.
  static Result<std::unique_ptr<PipeServer>> Create(std::string_view pipe_name);
  // Waits for the one client (at most timeout, when given) and stops listening.
  // With watched, the wait also ends, failing, as soon as that process ends: a
  // client that died before connecting is noticed at once.
  Result<std::unique_ptr<Pipe>> Accept(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                       const ChildProcess* watched = nullptr);

 private:
  explicit PipeServer(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tarvo::platform
