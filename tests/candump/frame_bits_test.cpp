// A frame's bits on the wire, against a bit-level encoder of the test's own that builds the
// whole frame (identifier, control, data, its CRC-15), stuffs it as a transmitter does and
// appends the unstuffed tail; and the arbitration order of identifiers.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "candump_frame.h"
#include "frame_bits.h"

namespace {

using talvero::Frame;

// The frame's bits from start of frame through end of frame, as a transmitter puts them on the
// wire.
std::vector<int> encode(const Frame &f) {
  std::vector<int> raw;
  auto put = [&](uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) raw.push_back(static_cast<int>(v >> i & 1));
  };
  put(0, 1);
  if (f.ext) {
    put(f.id >> 18, 11), put(1, 1), put(1, 1), put(f.id & 0x3FFFF, 18), put(f.rtr, 1), put(0, 2);
  } else {
    put(f.id, 11), put(f.rtr, 1), put(0, 2);
  }
  put(f.raw_dlc ? f.raw_dlc : f.len, 4);
  if (!f.rtr)
    for (int i = 0; i < f.len; ++i) put(f.data[i], 8);
  unsigned crc = 0;
  for (int b : raw) {
    const unsigned next = static_cast<unsigned>(b) ^ (crc >> 14 & 1);
    crc = crc << 1 & 0x7FFF;
    if (next) crc ^= 0x4599;
  }
  put(crc, 15);
  std::vector<int> wire;
  int run = 0;
  for (int b : raw) {
    run = !wire.empty() && wire.back() == b ? run + 1 : 1;
    wire.push_back(b);
    if (run == 5) {
      wire.push_back(!b);
      run = 1;
    }
  }
  for (int i = 0; i < 10; ++i) wire.push_back(i == 1 ? 0 : 1);  // CRC delimiter, ACK, ACK delimiter, EOF
  return wire;
}

Frame parse(const std::string &text) {
  Frame f{};
  const char *why = "";
  EXPECT_EQ(talvero_parse_frame(text.data(), text.size(), &f, &why), TALVERO_FRAME_DATA) << text << ": " << why;
  return f;
}

unsigned unstuffed(const Frame &f) { return (f.ext ? 64u : 44u) + 8u * (f.rtr ? 0u : f.len); }
unsigned most_stuffing(const Frame &f) { return ((f.ext ? 53u : 33u) + 8u * (f.rtr ? 0u : f.len)) / 4u; }

TEST(FrameBits, TheWorkedCountsOfTheProtocol) {
  for (const auto &[text, bits] : std::vector<std::pair<std::string, unsigned>>{
           {"123#DEADBEEF", 78}, {"000#", 50}, {"7FF#", 47}, {"000#0000000000000000", 124}})
    EXPECT_EQ(talvero::frame_bits(parse(text)), bits) << text;
}

// Every length, standard and extended, data and remote, with the least and the most stuffing
// that random contents reach, against the encoder and the published bounds.
TEST(FrameBits, MatchTheEncoderAndStayWithinTheBoundsForEveryKind) {
  std::mt19937 rng(7);
  for (int ext = 0; ext < 2; ++ext)
    for (int rtr = 0; rtr < 2; ++rtr)
      for (unsigned len = 0; len <= 8; ++len) {
        unsigned least = ~0u, most = 0;
        auto check = [&](Frame f) {
          const unsigned bits = talvero::frame_bits(f);
          ASSERT_EQ(bits, encode(f).size()) << f.id << " len " << len;
          ASSERT_GE(bits, unstuffed(f));
          ASSERT_LE(bits - unstuffed(f), most_stuffing(f)) << "more stuff bits than can be";
          least = std::min(least, bits - unstuffed(f));
          most = std::max(most, bits - unstuffed(f));
        };
        Frame f{};
        f.ext = static_cast<unsigned char>(ext), f.rtr = static_cast<unsigned char>(rtr);
        f.len = static_cast<unsigned char>(len);
        // Runs of equal bits everywhere (the most stuffing), alternating bits (the least), and
        // random contents between.
        for (uint32_t id : {0u, 0x1FFFFFFFu, 0x15555555u, 0x0AAAAAAAu}) {
          f.id = ext ? id : id & 0x7FF;
          for (int fill : {0x00, 0xFF, 0x55, 0xAA, 0x0F, 0xF0}) {
            std::fill(std::begin(f.data), std::end(f.data), static_cast<uint8_t>(fill));
            check(f);
            if (!ext && f.id == 0) {
              EXPECT_GT(talvero::frame_bits(f), unstuffed(f)) << "identifier 0 always stuffs";
            }
          }
        }
        for (int i = 0; i < 2000; ++i) {
          f.id = static_cast<uint32_t>(rng()) & (ext ? 0x1FFFFFFFu : 0x7FFu);
          for (auto &d : f.data) d = static_cast<uint8_t>(rng());
          check(f);
        }
        EXPECT_LT(least, most) << "ext " << ext << " rtr " << rtr << " len " << len;
      }
}

TEST(FrameBits, ARawDlcCountsItsEightBytes) {
  const Frame f = parse("123#1122334455667788_9");
  EXPECT_EQ(talvero::frame_bits(f), encode(f).size());
  EXPECT_NE(encode(f), encode(parse("123#1122334455667788"))) << "the DLC field differs";
}

// The lower key wins: base identifier first, then a standard frame before an extended one of
// that base, a data frame before a remote one.
TEST(Arbitration, FollowsTheBitsOnTheWire) {
  const std::vector<std::string> order = {"100#",     "100#R",    "04000000#", "04000000#R",
                                          "04000001#", "101#",     "7FF#",      "1FFFFFFF#R"};
  for (size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(talvero::arbitration_key(parse(order[i - 1])), talvero::arbitration_key(parse(order[i])))
        << order[i - 1] << " before " << order[i];
}

}  // namespace
