// The 48 routed functions as one table: which operation each reaches, on which channel(s),
// with which arguments, and how the results of both channels combine.

#include <climits>
#include <fstream>
#include <functional>
#include <set>

#include "board_fixture.h"

namespace {

// Drives the exported functions from one table and compares what the recording double saw with
// what each row promises. A row's pattern decides both the channels expected when the operations
// succeed and the scripted results tried in the second test, so a wrong pattern fails in either
// place. Further tests cover get_bus_state, whose channel depends on its argument, and check the
// table against the library's version script. A newly exported function therefore needs a row here
// or a place among the names tested elsewhere.
enum class Pattern { Channel1, Channel2, BothStopOnFailure, BothFirstFailure, BothSummed, NoOp };

// A function and its channel 2 twin have separate rows that share one operation name, because the
// double tells the channels apart by handle and not by name.
struct Row {
  // Without the CANPC_ prefix, which the coverage test adds; it also serves as the test's name, so
  // it must be unique and hold only letters, digits and underscores.
  const char *name;
  std::function<INT32()> call;
  Pattern pattern;
  const char *op;                // operation reached; empty for NoOp
  std::vector<int64_t> args;     // arguments after the handle, as the double records them
};

// GoogleTest finds this through the type's namespace; without it a failing row would be printed as
// raw bytes.
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// Distinct sentinels: a swapped, dropped or narrowed argument changes what the double sees.
constexpr INT32 A = 0x71000001, B = -0x72000002, C = 0x73000003, D = -0x74000004,
                E = 0x75000005, F = -0x76000006;
// The top bit is set in all four, so they do not fit in INT32: widened to 64 bits, 0x81000001 is
// 2164260865 as an unsigned number but negative as a signed one.
constexpr USIGN32 UA = 0x81000001u, UB = 0x92000002u, UC = 0xA3000003u, UD = 0xB4000004u;
// The rows compare the addresses of these objects, not their contents. Static storage keeps an
// address the same from the building of the table to the call made by a test.
INT32 obj;
USIGN8 data[8];
USIGN32 stamp;
INT32 length;

using recording::args;
using P = Pattern;

// clang-format off
const Row kRows[] = {
  {"initialize_chip",           [] { return CANPC_initialize_chip(A, B, C, D, E); },           P::Channel1, "initialize_chip", args(A, B, C, D, E)},
  {"initialize_chip2",          [] { return CANPC_initialize_chip2(A, B, C, D, E); },          P::Channel2, "initialize_chip", args(A, B, C, D, E)},
  {"set_acceptance",            [] { return CANPC_set_acceptance(UA, UB, UC, UD); },           P::Channel1, "set_acceptance", args(UA, UB, UC, UD)},
  {"set_acceptance2",           [] { return CANPC_set_acceptance2(UA, UB, UC, UD); },          P::Channel2, "set_acceptance", args(UA, UB, UC, UD)},
  {"set_output_control",        [] { return CANPC_set_output_control(B); },                    P::Channel1, "set_output_control", args(B)},
  {"set_output_control2",       [] { return CANPC_set_output_control2(B); },                   P::Channel2, "set_output_control", args(B)},
  {"enable_fifo_transmit_ack",  [] { return CANPC_enable_fifo_transmit_ack(); },               P::Channel1, "enable_fifo_transmit_ack", {}},
  {"enable_fifo_transmit_ack2", [] { return CANPC_enable_fifo_transmit_ack2(); },              P::Channel2, "enable_fifo_transmit_ack", {}},
  {"define_object",             [] { return CANPC_define_object(UA, &obj, B, C, D, E); },      P::Channel1, "define_object", args(UA, &obj, B, C, D, E)},
  {"define_object2",            [] { return CANPC_define_object2(UA, &obj, B, C, D, E); },     P::Channel2, "define_object", args(UA, &obj, B, C, D, E)},
  {"define_cyclic",             [] { return CANPC_define_cyclic(B, UB, UC); },                 P::Channel1, "define_cyclic", args(B, UB, UC)},
  {"define_cyclic2",            [] { return CANPC_define_cyclic2(B, UB, UC); },                P::Channel2, "define_cyclic", args(B, UB, UC)},
  {"send_remote_object",        [] { return CANPC_send_remote_object(C, D); },                 P::Channel1, "send_remote_object", args(C, D)},
  {"send_remote_object2",       [] { return CANPC_send_remote_object2(C, D); },                P::Channel2, "send_remote_object", args(C, D)},
  {"supply_object_data",        [] { return CANPC_supply_object_data(D, E, data); },           P::Channel1, "supply_object_data", args(D, E, data)},
  {"supply_object_data2",       [] { return CANPC_supply_object_data2(D, E, data); },          P::Channel2, "supply_object_data", args(D, E, data)},
  {"supply_rcv_object_data",    [] { return CANPC_supply_rcv_object_data(E, F, data); },       P::Channel1, "supply_rcv_object_data", args(E, F, data)},
  {"supply_rcv_object_data2",   [] { return CANPC_supply_rcv_object_data2(E, F, data); },      P::Channel2, "supply_rcv_object_data", args(E, F, data)},
  {"send_object",               [] { return CANPC_send_object(F, A); },                        P::Channel1, "send_object", args(F, A)},
  {"send_object2",              [] { return CANPC_send_object2(F, A); },                       P::Channel2, "send_object", args(F, A)},
  {"write_object",              [] { return CANPC_write_object(A, C, data); },                 P::Channel1, "write_object", args(A, C, data)},
  {"write_object2",             [] { return CANPC_write_object2(A, C, data); },                P::Channel2, "write_object", args(A, C, data)},
  {"read_rcv_data",             [] { return CANPC_read_rcv_data(B, data, &stamp); },           P::Channel1, "read_rcv_data", args(B, data, &stamp)},
  {"read_rcv_data2",            [] { return CANPC_read_rcv_data2(B, data, &stamp); },          P::Channel2, "read_rcv_data", args(B, data, &stamp)},
  {"read_xmt_data",             [] { return CANPC_read_xmt_data(D, &length, data); },          P::Channel1, "read_xmt_data", args(D, &length, data)},
  {"read_xmt_data2",            [] { return CANPC_read_xmt_data2(D, &length, data); },         P::Channel2, "read_xmt_data", args(D, &length, data)},
  {"send_data",                 [] { return CANPC_send_data(UD, A, B, data); },                P::Channel1, "send_data", args(UD, A, B, data)},
  {"send_data2",                [] { return CANPC_send_data2(UD, A, B, data); },               P::Channel2, "send_data", args(UD, A, B, data)},
  {"send_remote",               [] { return CANPC_send_remote(UC, E, F); },                    P::Channel1, "send_remote", args(UC, E, F)},
  {"send_remote2",              [] { return CANPC_send_remote2(UC, E, F); },                   P::Channel2, "send_remote", args(UC, E, F)},
  {"get_serial_number",         [] { return CANPC_get_serial_number(&stamp); },                P::Channel1, "get_serial_number", args(&stamp)},
  {"get_time",                  [] { return CANPC_get_time(&stamp); },                         P::Channel1, "get_time", args(&stamp)},
  {"reset_chip",                [] { return CANPC_reset_chip(); },                             P::BothStopOnFailure, "reset_chip", {}},
  {"start_chip",                [] { return CANPC_start_chip(); },                             P::BothStopOnFailure, "start_chip", {}},
  {"enable_fifo",               [] { return CANPC_enable_fifo(); },                            P::BothStopOnFailure, "enable_fifo", {}},
  {"enable_error_frame_detection", [] { return CANPC_enable_error_frame_detection(); },        P::BothStopOnFailure, "enable_error_frame_detection", {}},
  {"reinitialize",              [] { return CANPC_reinitialize(); },                           P::BothFirstFailure, "reinitialize", {}},
  {"reset_rcv_fifo",            [] { return CANPC_reset_rcv_fifo(); },                         P::BothFirstFailure, "reset_rcv_fifo", {}},
  {"reset_xmt_fifo",            [] { return CANPC_reset_xmt_fifo(); },                         P::BothFirstFailure, "reset_xmt_fifo", {}},
  {"reset_lost_msg_counter",    [] { return CANPC_reset_lost_msg_counter(); },                 P::BothFirstFailure, "reset_lost_msg_counter", {}},
  {"read_rcv_fifo_level",       [] { return CANPC_read_rcv_fifo_level(); },                    P::BothSummed, "read_rcv_fifo_level", {}},
  {"read_xmt_fifo_level",       [] { return CANPC_read_xmt_fifo_level(); },                    P::BothSummed, "read_xmt_fifo_level", {}},
  {"reset_board",               [] { return CANPC_reset_board(); },                            P::NoOp, "", {}},
  {"set_mode",                  [] { return CANPC_set_mode(1, 1); },                           P::NoOp, "", {}},
  {"set_mode2",                 [] { return CANPC_set_mode2(A, B); },                          P::NoOp, "", {}},
  {"enable_timestamps",         [] { return CANPC_enable_timestamps(); },                      P::NoOp, "", {}},
  {"set_rcv_fifo_size",         [] { return CANPC_set_rcv_fifo_size(C); },                     P::NoOp, "", {}},
};
// clang-format on

// The channels a call reaches when every operation succeeds.
std::vector<int> channels_of(Pattern p) {
  switch (p) {
    case P::Channel1: return {1};
    case P::Channel2: return {2};
    case P::NoOp: return {};
    // The three patterns that use both channels share this answer, since even the one that stops
    // on failure reaches channel 2 when channel 1 succeeds. A pattern added to the enum lands here
    // too unless it gets its own case.
    default: return {1, 2};
  }
}

// One scripted outcome of a both-channels call.
struct Case {
  // What channel 1 and channel 2 are scripted to return, and what the routed function must then
  // return.
  INT32 r1, r2, expected;
  std::vector<int> channels;  // the channels reached, in order
};

std::vector<Case> cases(Pattern p) {
  switch (p) {
    // The other channel is scripted with a different result, so a call sent to the wrong one
    // changes the answer. The positive 7 must come back unchanged too.
    case P::Channel1: return {{-101, -202, -101, {1}}, {0, -202, 0, {1}}, {7, 0, 7, {1}}};
    case P::Channel2: return {{-101, -202, -202, {2}}, {-101, 0, 0, {2}}, {0, 9, 9, {2}}};
    case P::BothStopOnFailure:
      // A failure on channel 1 keeps channel 2 from being reached at all, so with -11 and -22
      // scripted the answer is -11 and the log holds channel 1 alone.
      return {{0, 0, 0, {1, 2}}, {-11, 0, -11, {1}}, {0, -22, -22, {1, 2}}, {-11, -22, -11, {1}}};
    case P::BothFirstFailure:
      // Channel 2 is reached even after channel 1 fails, and the first non-zero result in channel
      // order is returned. The case with 5 shows that a positive result counts as well, not just a
      // negative one.
      return {{0, 0, 0, {1, 2}}, {-11, 0, -11, {1, 2}}, {0, -22, -22, {1, 2}},
              {-11, -22, -11, {1, 2}}, {5, 0, 5, {1, 2}}};
    case P::BothSummed:
      // Levels are added, as 3 + 4 = 7, unless one is negative: then the first negative result is
      // returned instead of a sum, so -11 and 4 give -11, not -7. Both channels are read in either
      // case. The last case pins the sum at the limit: INT_MAX + 1 must come out as INT_MIN.
      return {{3, 4, 7, {1, 2}},     {0, 0, 0, {1, 2}},       {-11, 4, -11, {1, 2}},
              {3, -22, -22, {1, 2}}, {-11, -22, -11, {1, 2}}, {INT_MAX, 1, INT_MIN, {1, 2}}};
    // Both scripted values are ignored: the function returns 0 and reaches no channel.
    case P::NoOp: return {{-101, -202, 0, {}}};
  }
  return {};
}

class Routing : public OpenBoard, public ::testing::WithParamInterface<Row> {};

TEST_P(Routing, ReachesItsOperationWithExactArgumentsAndHandles) {
  const Row &row = GetParam();
  // Nothing is scripted here, so the double's operations succeed with 0 and a call for both
  // channels goes through to the second.
  ASSERT_EQ(row.call(), 0);
  const auto log = recording::calls();
  const auto handles = recording::issued_handles();
  ASSERT_EQ(handles.size(), 2u);
  const std::vector<int> expected_channels = channels_of(row.pattern);
  // This has to stop the test on a mismatch, because the loop below uses the log's index on the
  // expected channels.
  ASSERT_EQ(log.size(), expected_channels.size());
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].op, row.op);
    EXPECT_EQ(log[i].channel, expected_channels[i]);
    // Handles are in channel order, so channel 1's is at index 0. This catches a call that names
    // the right operation but passes the other channel's handle.
    EXPECT_EQ(log[i].handle, handles[static_cast<size_t>(expected_channels[i] - 1)]);
    EXPECT_EQ(log[i].args, row.args);
  }
}

TEST_P(Routing, CombinesResultsByItsPattern) {
  const Row &row = GetParam();
  for (const Case &c : cases(row.pattern)) {
    SCOPED_TRACE(::testing::Message() << "channel 1 returns " << c.r1 << ", channel 2 " << c.r2);
    // A row without an operation has nothing to script, but its call is still made and must leave
    // the log empty.
    if (*row.op) {
      recording::script(row.op, 1, {c.r1});
      // Channel 2's result may stay unused, as after -11 on channel 1 in the pattern that stops.
      // The next case there expects -22 from channel 2, so scripting has to replace what was left
      // over.
      recording::script(row.op, 2, {c.r2});
    }
    // The cases of a row share one open board, so the calls of the case before must be dropped
    // before the new ones are compared.
    recording::clear_calls();
    EXPECT_EQ(row.call(), c.expected);
    std::vector<Reached> expected;
    for (int ch : c.channels) expected.push_back({row.op, ch});
    EXPECT_EQ(reached(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(AllRoutedFunctions, Routing, ::testing::ValuesIn(kRows),
                         [](const auto &p) { return std::string(p.param.name); });

// The argument of get_bus_state only selects the channel: 1 is channel 1, all else channel 2.
class BusState : public OpenBoard, public ::testing::WithParamInterface<std::pair<INT32, int>> {};

TEST_P(BusState, ArgumentSelectsTheChannel) {
  const auto [can, channel] = GetParam();
  // The two channels answer differently, so the returned value alone shows which one was asked,
  // apart from what the log says.
  recording::script("get_bus_state", 1, {0x11});
  recording::script("get_bus_state", 2, {0x22});
  EXPECT_EQ(CANPC_get_bus_state(can), channel == 1 ? 0x11 : 0x22);
  const auto log = recording::calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].op, "get_bus_state");
  EXPECT_EQ(log[0].channel, channel);
  // The selector is used up by the choice of channel and is not passed on to the operation.
  EXPECT_TRUE(log[0].args.empty());
}

// The value 0x10001 has 1 in its low 16 bits, so it would select channel 1 if the argument were
// narrowed before the comparison; it must select channel 2.
INSTANTIATE_TEST_SUITE_P(Values, BusState,
                         ::testing::Values(std::pair{1, 1}, std::pair{0, 2}, std::pair{2, 2},
                                           std::pair{-1, 2}, std::pair{3, 2},
                                           std::pair{INT_MIN, 2}, std::pair{0x10001, 2}));

// Every exported function that routes is in the table once: the table and get_bus_state
// together are the version script's names less those with tests of their own.
TEST(RoutingTable, CoversEachRoutedFunctionOnce) {
  std::set<std::string> rows;
  // The insertion reports false for a name already present, so a row copied without a new name
  // fails here instead of vanishing in the set.
  for (const Row &r : kRows) EXPECT_TRUE(rows.insert(std::string("CANPC_") + r.name).second) << r.name;
  rows.insert("CANPC_get_bus_state");
  // Names taken out of the script's list before the comparison; adding one here without a test for
  // it would hide an untested function.
  const std::set<std::string> own_tests = {"INIPC_initialize_board", "INIPC_close_board",
                                           "CANPC_get_fd", "CANPC_enable_dyn_obj_buf",
                                           "CANPC_initialize_interface", "CANPC_get_version",
                                           "CANPC_read_ac"};
  std::ifstream script(TALVERO_VERSION_SCRIPT);
  // Stops with the path when the file cannot be opened; otherwise the empty list would look like a
  // table full of unknown functions.
  ASSERT_TRUE(script) << TALVERO_VERSION_SCRIPT;
  std::set<std::string> routed;
  for (std::string word; script >> word;) {
    // A name counts when it is a single word ending in a semicolon, such as CANPC_get_time; in the
    // script. Braces, labels such as local: and the wildcard *; are passed over, and the length
    // check drops a lone semicolon.
    if (word.size() < 2 || word.back() != ';' || word.find_first_of("{}:*") != std::string::npos)
      continue;
    word.pop_back();
    if (!own_tests.count(word)) routed.insert(word);
  }
  // The table's 47 rows and get_bus_state make 48. The fixed number also catches a function
  // removed from the script and the table together, which the comparison of the two sets would
  // accept.
  EXPECT_EQ(routed.size(), 48u);
  EXPECT_EQ(rows, routed);
}

}  // namespace
