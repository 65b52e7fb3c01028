// The candump log reader and writer on their own: a table of lines, good and bad, read by the
// line parser; the write/read round trip; and whole files through the trace reader, which
// names the file and line of what it refuses.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bad_trace_lines.h"
#include "candump_log.h"
#include "scratch.h"
#include "trace_file.h"

namespace {

using talvero::Frame;
using talvero::ParsedLine;

// Runs text through the parser, the writer and the trace reader and compares the results with
// tables. A good line is parsed, checked field by field, written out and parsed again, and a bad
// one must give its listed reason. The whole-file tests write their text to a scratch file and
// open it, expecting either a trace or a null pointer with a message that begins with the path.
// This record holds one good line and the values expected from it; its data may list just the
// first bytes, as only those listed are compared.
struct Good {
  const char *line;
  uint64_t time_us;
  const char *iface;
  uint32_t id;
  bool ext, rtr;
  int len, raw_dlc;
  std::vector<uint8_t> data;
};

void PrintTo(const Good &g, std::ostream *os) { *os << g.line; }
class GoodLine : public ::testing::TestWithParam<Good> {};

TEST_P(GoodLine, IsReadAsItsFrameAndWrittenBackTheSame) {
  const Good g = GetParam();
  const ParsedLine p = talvero::parse_line(g.line);
  // The error text may be null when a line is accepted, so it is replaced by an empty string
  // before streaming.
  ASSERT_EQ(p.kind, ParsedLine::kFrame) << (p.error ? p.error : "");
  EXPECT_EQ(p.line.time_us, g.time_us);
  EXPECT_EQ(p.line.iface, g.iface);
  const Frame &f = p.line.frame;
  EXPECT_EQ(f.id, g.id);
  EXPECT_EQ(f.ext != 0, g.ext);
  EXPECT_EQ(f.rtr != 0, g.rtr);
  EXPECT_EQ(f.len, g.len);
  EXPECT_EQ(f.raw_dlc, g.raw_dlc);
  for (size_t i = 0; i < g.data.size(); ++i) EXPECT_EQ(f.data[i], g.data[i]) << i;
  std::string written;
  talvero::append_line(written, p.line.time_us, p.line.iface, f);
  ASSERT_EQ(written.back(), '\n');
  // The parser takes a line without its newline, so the last character is cut off. The view points
  // into the written string, which must stay unchanged while it is read.
  const ParsedLine again = talvero::parse_line(std::string_view(written).substr(0, written.size() - 1));
  ASSERT_EQ(again.kind, ParsedLine::kFrame) << written;
  EXPECT_EQ(again.line.time_us, g.time_us);
  EXPECT_EQ(again.line.iface, g.iface);
  // Comparing the whole record goes further than the field checks above: data bytes beyond the
  // length must also agree, so the parser has to leave them the same on both reads.
  EXPECT_EQ(std::memcmp(&again.line.frame, &f, sizeof f), 0) << written;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, GoodLine,
    ::testing::Values(
        Good{"(1700000000.000100) can0 123#DEADBEEF", 1700000000000100, "can0", 0x123, false, false, 4, 0, {0xDE, 0xAD, 0xBE, 0xEF}},
        Good{"(0000000001.000000) vcan12 12345678#", 1000000, "vcan12", 0x12345678, true, false, 0, 0, {}},
        Good{"(1.000001)  can1   7ff#r T", 1000001, "can1", 0x7FF, false, true, 0, 0, {}},
        Good{"(1.000002) can1 7DF#R8 R", 1000002, "can1", 0x7DF, false, true, 8, 0, {}},
        Good{"(1.000003)\tcan0\t1FFFFFFF#1122334455667788_9", 1000003, "can0", 0x1FFFFFFF, true, false, 8, 9, {0x11, 0x22}},
        Good{"(1.000004) can0 000#0102030405060708_F\r", 1000004, "can0", 0, false, false, 8, 15, {1, 2, 3, 4, 5, 6, 7, 8}},
        Good{"(1.000005) can0 123#11.22.aa", 1000005, "can0", 0x123, false, false, 3, 0, {0x11, 0x22, 0xAA}},
        Good{"(1.000000123) can0 123#", 1000000, "can0", 0x123, false, false, 0, 0, {}},
        Good{"(1.000006) a23456789012345 00000005#00", 1000006, "a23456789012345", 5, true, false, 1, 0, {0}}),
    [](const auto &p) { return "line" + std::to_string(p.index); });

class BadLines : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadLines, AreRefusedWithTheirReason) {
  const BadLine b = GetParam();
  const ParsedLine p = talvero::parse_line(b.line);
  // This has to be an ASSERT: the next line builds a string from the error, which is undefined if
  // the pointer is null.
  ASSERT_EQ(p.kind, ParsedLine::kMalformed) << b.line;
  EXPECT_NE(std::string(p.error).find(b.reason), std::string::npos) << p.error;
}

// The table's names become the test names, so a failure points straight to its entry.
INSTANTIATE_TEST_SUITE_P(Lines, BadLines, ::testing::ValuesIn(bad_trace_lines()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Lines, CommentsBlanksCanFdAndErrorFramesAreToldApart) {
  // A blank before the bracket is enough to make an otherwise valid frame line a comment rather
  // than a malformed line.
  for (const char *comment : {"", "\r", "# recorded on the bench", "DROPCOUNT: 3", " (1.000000) can0 123#11", "hello"})
    EXPECT_EQ(talvero::parse_line(comment).kind, ParsedLine::kComment) << comment;
  // Here a flags digit follows the two hashes; the same form without one is in the table of
  // refused lines.
  EXPECT_EQ(talvero::parse_line("(1.000000) can0 123##1112233").kind, ParsedLine::kCanFd);
  EXPECT_EQ(talvero::parse_line("(1.000000) can0 20000080#0000000000000000").kind, ParsedLine::kErrorFrame);
}

TEST(Lines, WritingNeverTruncates) {
  Frame f{};
  f.id = 0x1ABCDEF;
  f.ext = 1;
  f.len = 8;
  f.raw_dlc = 12;
  for (int i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(0xF0 + i);
  // The parser would refuse this name, as it is far over 15 bytes, so the text is compared
  // directly instead of being read back.
  const std::string name(300, 'n');  // longer than any valid name: written whole all the same
  std::string out;
  // The largest 64-bit time splits into 18446744073709 seconds and 551615 microseconds. The
  // extended identifier is padded to eight digits, and raw DLC 12 is written as _C.
  talvero::append_line(out, 18446744073709551615u, name, f);
  EXPECT_EQ(out, "(18446744073709.551615) " + name + " 01ABCDEF#F0F1F2F3F4F5F6F7_C\n");
}

// ---- Whole files ---------------------------------------------------------------------------

std::string write_file(const std::string &name, const std::string &text) {
  const std::string path = scratch(name);
  // Binary mode keeps carriage returns and NULs as given. The temporary stream is closed at the
  // end of this statement, so the file is complete before the path is returned, and a file of the
  // same name is replaced.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::unique_ptr<talvero::TraceFile> open_trace(const std::string &path, std::string &error) {
  // The callback ignores the lines it is given, as these tests look only at the result and the
  // message.
  return talvero::TraceFile::open(path, error, [](const talvero::LogLine &) {});
}

TEST(TraceFile, NamesTheFileAndLineOfWhatItRefuses) {
  struct Case {
    std::string text, where;
  };
  const std::string good = "(1.000000) can0 123#11\n# comment\n\n";
  for (const Case &c : {Case{good + "(1.000001) can0 800#11\n", ":4: bad identifier"},
                        Case{good + std::string(5000, 'x') + "\n", ":4: line longer than 4096 bytes"},
                        Case{good + "(1.000001) can0 123#11\n" + std::string(5000, '#'), ":5: line longer than"},
                        Case{"(1.000000) can0 123#11\r\n(1.000001) can0 123#1\r\n", ":2: odd number"}}) {
    const std::string path = write_file("bad.log", c.text);
    std::string error;
    EXPECT_EQ(open_trace(path, error), nullptr);
    EXPECT_EQ(error.rfind(path + c.where, 0), 0u) << error;
  }
}

TEST(TraceFile, RefusesDirectoriesAndSpecialFiles) {
  // An empty regular file is accepted as a trace, so /dev/null must be refused for its file type
  // and not for its lack of content.
  for (const std::string &path : {Scratch::folder().path(), std::string("/dev/zero"), std::string("/dev/null")}) {
    std::string error;
    EXPECT_EQ(open_trace(path, error), nullptr) << path;
    EXPECT_EQ(error.rfind(path + ": cannot be read", 0), 0u) << error;
  }
  std::string error;
  EXPECT_EQ(open_trace("/nonexistent/trace.log", error), nullptr);
  EXPECT_NE(error.find("/nonexistent/trace.log: cannot be read"), std::string::npos) << error;
}

// A file that holds text but no frame line is another format, not a trace of no frames: it is
// refused with a hint of what a frame line looks like. An empty file, or blank lines only, and
// a file of frames this board cannot use are traces all the same.
TEST(TraceFile, RefusesAFileWithoutAFrameLine) {
  struct Case {
    const char *name;
    std::string text;
    bool refused;
  };
  // In the binary case the literal is split after \x7f because the E that follows is a hex digit
  // and would join the escape. The length of 11 keeps the bytes after the NULs.
  for (const Case &c : {Case{"candump_default", "  vcan0  123   [2]  11 22\n  vcan0  124   [0]\n", true},
                        Case{"asc", "date Thu Dec 24 02:00:00 2026\nbase hex  timestamps absolute\n", true},
                        Case{"binary", std::string("\x7f" "ELF\x02\x01\0\0\n\xff\xfe", 11), true},
                        Case{"comments_only", "# a note\nDROPCOUNT: 3\n", true},
                        Case{"empty", "", false},
                        Case{"blank_lines", "\n  \r\n\t\n", false},
                        Case{"can_fd_only", "(1.000000) can0 123##1112233\n", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(std::string(c.name) + ".log", c.text);
    std::string error;
    const bool opened = open_trace(path, error) != nullptr;
    EXPECT_EQ(!opened, c.refused) << error;
    if (c.refused) {
      EXPECT_EQ(error.rfind(path + ": no frame line", 0), 0u) << error;
      EXPECT_NE(error.find("(1700000000.000100) can0 123#DEADBEEF"), std::string::npos) << error;
    }
  }
}

// Runs are the stretches of rising time; each cursor reads one, with its line numbers, also
// when its read-ahead is smaller than a line.
TEST(TraceFile, SplitsIntoRunsWhereTimeStepsBack) {
  const std::string path = write_file("runs.log",
                                      "(5.000000) can1 105#05\n"
                                      "(6.000000) can1 106#06\n"
                                      "# " + std::string(1000, 'c') + "\n"
                                      "(1.000000) can0 101#01\n"
                                      "(1.000000) can0 102#02\n"
                                      "(0.500000) can0 100#00");  // no line end
  std::string error;
  auto t = open_trace(path, error);
  ASSERT_NE(t, nullptr) << error;
  // Must stop the test on a mismatch, as the loop below indexes runs 0 to 2.
  ASSERT_EQ(t->runs().size(), 3u);
  EXPECT_EQ(t->earliest_us(), 500000u);
  EXPECT_EQ(t->counts().frames, 5u);
  EXPECT_EQ(t->counts().comments, 1u);
  const std::vector<std::vector<std::pair<size_t, uint32_t>>> want = {
      {{1, 0x105}, {2, 0x106}}, {{4, 0x101}, {5, 0x102}}, {{6, 0x100}}};
  for (size_t r = 0; r < 3; ++r) {
    talvero::TraceFile::Cursor cursor(*t, r, 16);
    std::vector<std::pair<size_t, uint32_t>> got;
    // The line number is asked for after each successful read and belongs to the frame just
    // returned, counted from the start of the file and not of the run.
    for (talvero::LogLine l; cursor.next(l);) got.emplace_back(cursor.line(), l.frame.id);
    EXPECT_EQ(got, want[r]) << "run " << r;
  }
}

}  // namespace
