/*
 * Appends encoded frames to the packet being built, keeping space for the AEAD tag.
 */
#include "quic/packet_writer.h"

#include "quic/crypto.h"

namespace tarvo::quic {

size_t PacketWriter::room() const {
  size_t used = out_.size() + kAeadTagSize;
  // limit_ bounds all of out_, header included; a full packet yields 0 instead of wrapping.
  return used < limit_ ? limit_ - used : 0;
}

bool PacketWriter::Add(const Frame& f, const SentFrame& r) {
  if (EncodedFrameSize(f) > room()) return false;
  Put(f, r);
  return true;
}

void PacketWriter::Put(const Frame& f, const SentFrame& r) {
  EncodeFrame(f, out_);
  frames_.push_back(r);
  eliciting_ = true;
}

void PacketWriter::PutUntracked(const Frame& f, bool eliciting) {
  EncodeFrame(f, out_);
  eliciting_ = eliciting_ || eliciting;
}

}  // namespace tarvo::quic
