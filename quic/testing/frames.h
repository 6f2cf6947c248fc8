#pragma once
// What a connection part writes into one packet, decoded back into frames, so
// a part's test can look at frames instead of bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quic/frame.h"
#include "quic/packet_writer.h"
#include "quic/varint.h"

namespace tarvo::quic::testing {

// Runs `fill` on a writer of a packet of `limit` bytes over `out` and decodes
// what it wrote. The frames point into `out` until it changes.
template <class F>
std::vector<Frame> WrittenFrames(std::vector<uint8_t>& out, std::vector<SentFrame>& sent, size_t limit,
                                 F&& fill) {
  out.clear();
  sent.clear();
  PacketWriter w(out, limit, sent);
  fill(w);
  std::vector<Frame> frames;
  Reader r(out);
  while (!r.empty()) {
    Frame f;
    EXPECT_FALSE(DecodeFrame(r, f));
    frames.push_back(f);
  }
  return frames;
}

}  // namespace tarvo::quic::testing
