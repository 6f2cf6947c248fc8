#pragma once
// Filling a packet: the writer every part of the connection puts its frames
// through, so each packet records what recovery must know of it.

#include <cstdint>
#include <vector>

#include "quic/frame.h"
#include "quic/recovery.h"

namespace tarvo::quic {

// The payload of the packet being built: what still fits, and the frames
// recovery must know of.
class PacketWriter {
 public:
  PacketWriter(std::vector<uint8_t>& out, size_t limit, std::vector<SentFrame>& frames)
      : out_(out), start_(out.size()), limit_(limit), frames_(frames) {}
  // Bytes left for frames (the AEAD tag is reserved).
  size_t room() const;
  // Writes f when it fits, remembering r; the packet then elicits an ACK.
  bool Add(const Frame& f, const SentFrame& r);
  // Writes f, which the caller made fit, remembering r.
  void Put(const Frame& f, const SentFrame& r);
  // Writes f, which the caller made fit, with nothing to remember.
  void PutUntracked(const Frame& f, bool eliciting);
  bool eliciting() const { return eliciting_; }
  // Nothing written yet.
  bool empty() const { return out_.size() == start_; }
  std::vector<uint8_t>& out() { return out_; }

 private:
  std::vector<uint8_t>& out_;
  size_t start_;
  size_t limit_;
  std::vector<SentFrame>& frames_;
  bool eliciting_ = false;
};

}  // namespace tarvo::quic
