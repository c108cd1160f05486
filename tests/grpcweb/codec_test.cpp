#include "grpcweb/codec.h"

#include <gtest/gtest.h>

namespace zem::grpcweb {
namespace {

using namespace std::string_literals;

TEST(Codec, GoldenFrames) {
  EXPECT_EQ(EncodeFrame(kDataFlag, "abc"), "\x00\x00\x00\x00\x03"s + "abc");
  EXPECT_EQ(EncodeFrame(kDataFlag, ""), "\x00\x00\x00\x00\x00"s);
  EXPECT_EQ(EncodeFrame(kTrailersFlag, TrailersPayload(0, "")), "\x80\x00\x00\x00\x0f"s + "grpc-status:0\r\n");
  EXPECT_EQ(EncodeFrame(kTrailersFlag, TrailersPayload(12, "method Compress not implemented")),
            "\x80\x00\x00\x00\x3e"s + "grpc-status:12\r\ngrpc-message:method Compress not implemented\r\n");
}

TEST(Codec, PercentEncoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"}, {"100% done", "100%25 done"}, {"a\r\nb", "a%0D%0Ab"},
      {"caf\xc3\xa9", "caf%C3%A9"}, {"\x7f\xff", "%7F%FF"},       {" !\"#$&'()~", " !\"#$&'()~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in), c.want);
    EXPECT_EQ(PercentDecode(PercentEncode(c.in)), c.in);
  }
}

// Several messages and a trailers frame, fed cut at every byte position, come
// out as the same frames.
TEST(FrameReader, SameFramesAtEverySplit) {
  std::string stream = EncodeFrame(kDataFlag, "first") + EncodeFrame(kDataFlag, "") +
                       EncodeFrame(kDataFlag, std::string(300, 'x')) +
                       EncodeFrame(kTrailersFlag, TrailersPayload(0, ""));
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameReader r;
    std::vector<Frame> got;
    for (std::string_view part : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      ASSERT_EQ(r.Feed(part), FrameReader::State::Ok);
      while (auto f = r.Next()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 4u) << "cut at " << cut;
    EXPECT_EQ(got[0].payload, "first");
    EXPECT_EQ(got[1].payload, "");
    EXPECT_EQ(got[2].payload, std::string(300, 'x'));
    EXPECT_TRUE(got[3].is_trailers());
    EXPECT_FALSE(r.Partial());
  }
}

TEST(FrameReader, ByteByByte) {
  std::string stream = EncodeFrame(kDataFlag, "hello") + EncodeFrame(kDataFlag, "world");
  FrameReader r;
  std::vector<std::string> got;
  for (char c : stream) {
    ASSERT_EQ(r.Feed(std::string_view(&c, 1)), FrameReader::State::Ok);
    while (auto f = r.Next()) got.push_back(f->payload);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "world"}));
}

TEST(FrameReader, RefusesOversizedFrameFromItsHeader) {
  FrameReader r;
  // A header claiming 100 MB is refused before any payload arrives.
  EXPECT_EQ(r.Feed("\x00\x05\xf5\xe1\x00"s), FrameReader::State::TooLarge);
  EXPECT_EQ(r.oversized_length(), 100000000u);
  FrameReader at_limit;
  std::string header = "\x00"s + static_cast<char>((kMaxRequestMessage >> 24) & 0xff) +
                       static_cast<char>((kMaxRequestMessage >> 16) & 0xff) +
                       static_cast<char>((kMaxRequestMessage >> 8) & 0xff) +
                       static_cast<char>(kMaxRequestMessage & 0xff);
  EXPECT_EQ(at_limit.Feed(header), FrameReader::State::Ok);
  EXPECT_TRUE(at_limit.Partial());
}

TEST(FrameReader, CutOffMidFrameIsPartial) {
  FrameReader r;
  std::string f = EncodeFrame(kDataFlag, "abcdef");
  ASSERT_EQ(r.Feed(f.substr(0, f.size() - 2)), FrameReader::State::Ok);
  EXPECT_FALSE(r.Next());
  EXPECT_TRUE(r.Partial());
}

TEST(Base64, RoundTripAndEverySplit) {
  // Each frame is encoded on its own, so padding can stand in mid-stream.
  std::string a = EncodeFrame(kDataFlag, "xy");
  std::string b = EncodeFrame(kTrailersFlag, TrailersPayload(0, ""));
  std::string text = Base64Encode(a) + Base64Encode(b);
  ASSERT_NE(Base64Encode(a).find('='), std::string::npos);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Base64Reader r;
    std::string out;
    ASSERT_TRUE(r.Feed(text.substr(0, cut), &out));
    ASSERT_TRUE(r.Feed(text.substr(cut), &out));
    EXPECT_FALSE(r.Partial());
    EXPECT_EQ(out, a + b) << "cut at " << cut;
  }
}

TEST(Base64, Encoding) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.want);
}

TEST(Base64, RejectsBadText) {
  for (std::string bad : {"Zg=a", "Z===", "ab$d", "=AAA", "Zm9v!"}) {
    Base64Reader r;
    std::string out;
    bool ok = r.Feed(bad, &out);
    EXPECT_TRUE(!ok || r.Partial()) << bad;
  }
  Base64Reader r;
  std::string out;
  EXPECT_TRUE(r.Feed("Zm9", &out));
  EXPECT_TRUE(r.Partial());  // an unfinished group is not silently dropped
}

// The numbers are gRPC's own on the wire: a wrong one would be read as
// another status by every client.
TEST(StatusCodes, NumbersAndCanonicalNames) {
  struct Case {
    int code, number;
    std::string_view name;
  } cases[] = {
      {kOk, 0, "OK"},
      {kCancelled, 1, "CANCELLED"},
      {kUnknown, 2, "UNKNOWN"},
      {kDeadlineExceeded, 4, "DEADLINE_EXCEEDED"},
      {kPermissionDenied, 7, "PERMISSION_DENIED"},
      {kResourceExhausted, 8, "RESOURCE_EXHAUSTED"},
      {kUnimplemented, 12, "UNIMPLEMENTED"},
      {kInternal, 13, "INTERNAL"},
      {kUnavailable, 14, "UNAVAILABLE"},
      {kUnauthenticated, 16, "UNAUTHENTICATED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, c.number) << c.name;
    EXPECT_EQ(CodeName(c.code), c.name);
  }
  EXPECT_EQ(CodeName(3), "INVALID_ARGUMENT");
  EXPECT_EQ(CodeName(15), "DATA_LOSS");
  EXPECT_EQ(CodeName(17), "");
  EXPECT_EQ(CodeName(-1), "");
}

TEST(Trailers, Parse) {
  auto t = ParseTrailers("grpc-status:12\r\nGrpc-Message: caf%C3%A9\r\n");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], (std::pair<std::string, std::string>{"grpc-status", "12"}));
  EXPECT_EQ(t[1].first, "grpc-message");
  EXPECT_EQ(PercentDecode(t[1].second), "caf\xc3\xa9");
}

}  // namespace
}  // namespace zem::grpcweb
