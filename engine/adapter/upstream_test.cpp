/*
 * Drives the upstream handlers with null connections, since only the record, context and errors
 * passed along matter. The handler functions store what they receive in locals, which the test
 * checks right after each call. It goes through the template form, the context form, the legacy
 * form and then UpstreamMetadata.
 */
#include "engine/adapter/upstream.h"

#include <gtest/gtest.h>

namespace corvane::adapter {
namespace {

// Dereferences the parse result unchecked, so it is meant for literals known to be valid.
Socksaddr Addr(const char* text) { return *Socksaddr::Parse(text); }

TEST(Upstream, WrappersFillTheRecordFromTemplateOrContext) {
  InboundContext seen;
  ContextPtr seen_ctx;
  StreamHandlerFunc stream = [&](ContextPtr ctx, StreamPtr, InboundContext m, OnClose done) {
    seen = m;
    seen_ctx = ctx;
    done(Error());
  };
  PacketHandlerFunc packet = [&](ContextPtr, PacketConnPtr, InboundContext m, OnClose done) {
    seen = m;
    done(Error());
  };

  InboundContext tmpl;
  tmpl.inbound = "mixed-in";
  tmpl.destination = Addr("10.0.0.1:53");
  auto h = NewUpstreamHandlerEx(tmpl, stream, packet);
  auto ctx = Context::Background();
  h->NewConnectionEx(ctx, nullptr, Addr("127.0.0.1:5000"), Socksaddr(), OnClose());
  EXPECT_EQ(seen.inbound, "mixed-in");
  EXPECT_EQ(seen.source, Addr("127.0.0.1:5000"));
  EXPECT_EQ(seen.destination, Addr("10.0.0.1:53"));  // an empty destination keeps the template's
  EXPECT_EQ(seen_ctx, ctx);                          // the call's context goes on unchanged
  // The source is empty again although the previous call supplied one, which shows that each flow
  // starts from a fresh copy of the template.
  h->NewPacketConnectionEx(ctx, nullptr, Socksaddr(), Addr("[::1]:443"), OnClose());
  EXPECT_EQ(seen.destination, Addr("[::1]:443"));
  EXPECT_FALSE(seen.source.IsValid());

  // The context's record, copied: the handler's changes do not reach it.
  auto record = std::make_shared<InboundContext>();
  // Only the user is set, so the destination seen below can come only from the call's argument.
  record->user = "alice";
  auto with_record = WithContext(ctx, record);
  NewUpstreamContextHandlerEx(stream, packet)
      ->NewConnectionEx(with_record, nullptr, Socksaddr(), Addr("1.2.3.4:80"), OnClose());
  EXPECT_EQ(seen.user, "alice");
  EXPECT_EQ(seen.destination, Addr("1.2.3.4:80"));
  EXPECT_FALSE(record->destination.IsValid());

  // Legacy form: the handler's error comes back; errors go to the error handler.
  Error reported;
  // The template has no source, so the address in the refusal text proves that the record was
  // filled before the function ran.
  auto legacy = NewUpstreamHandler(
      tmpl, [](ContextPtr, StreamPtr, InboundContext m) { return Errorf("refused {}", m.source.String()); },
      [](ContextPtr, PacketConnPtr, InboundContext) { return Error(); },
      [&](ContextPtr, Error e) { reported = e; });
  EXPECT_EQ(legacy->NewConnection(ctx, nullptr, {"ignored", Addr("127.0.0.1:1"), Socksaddr()}).Text(),
            "refused 127.0.0.1:1");
  legacy->NewError(ctx, Error::New("read frame"));
  EXPECT_EQ(reported.Text(), "read frame");

  // One address of each kind: a mapped IPv4 that must be unwrapped, and a domain that must survive
  // as it is.
  InboundContext mapped;
  mapped.source = Addr("[::ffff:192.168.1.2]:7");
  mapped.destination = Addr("example.com:443");
  auto m = UpstreamMetadata(mapped);
  EXPECT_EQ(m.Source.String(), "192.168.1.2:7");
  EXPECT_EQ(m.Destination.String(), "example.com:443");
  EXPECT_TRUE(m.Protocol.empty());
}

}  // namespace
}  // namespace corvane::adapter
