// Dynamic object buffering, the interface setup that depends on it, and the version query.

#include "board_fixture.h"

namespace {

using recording::args;

// Ten different values with alternating signs, so a swapped, dropped or sign-stripped argument
// shows up when the recorded list is compared.
constexpr INT32 kSwitches[10] = {11, -12, 13, -14, 15, -16, 17, -18, 19, -20};

INT32 initialize_interface() {
  const INT32 *s = kSwitches;
  return CANPC_initialize_interface(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9]);
}

// The same switches widened to int64_t, the element type the recorded argument lists are compared
// in.
const std::vector<int64_t> kSwitchArgs(std::begin(kSwitches), std::end(kSwitches));

TEST_F(OpenBoard, InterfaceSetupWithoutDynamicBufferingPutsChannelTwoInFifoMode) {
  EXPECT_EQ(initialize_interface(), 0);
  const auto log = recording::calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].op, "initialize_interface");
  EXPECT_EQ(log[0].channel, 1);
  EXPECT_EQ(log[0].args, kSwitchArgs);
  EXPECT_EQ(log[1].op, "enable_fifo");
  EXPECT_EQ(log[1].channel, 2);
}

// Channel 1's setup succeeds here, so the -44 can only come from channel 2's scripted enable_fifo:
// its result becomes the result of the whole call.
TEST_F(OpenBoard, InterfaceSetupReportsChannelTwoRefusingFifoMode) {
  recording::script("enable_fifo", 2, {-44});
  EXPECT_EQ(initialize_interface(), -44);
}

// The single recorded call shows that channel 2 is left alone, with no enable_fifo, once channel 1
// has failed.
TEST_F(OpenBoard, InterfaceSetupStopsAtChannelOnesFailure) {
  recording::script("initialize_interface", 1, {-41});
  EXPECT_EQ(initialize_interface(), -41);
  EXPECT_EQ(reached(), (std::vector<Reached>{{"initialize_interface", 1}}));
}

TEST_F(OpenBoard, DynamicBufferingAppliesTheSameSwitchesToBothChannels) {
  ASSERT_EQ(CANPC_enable_dyn_obj_buf(), 0);
  EXPECT_EQ(reached(), (std::vector<Reached>{{"enable_dyn_obj_buf", 1}, {"enable_dyn_obj_buf", 2}}));
  recording::script("initialize_interface", 2, {-42});
  // Drops the two enable calls from the log so that index 1 below is channel 2's setup; the
  // scripted -42 stays in force.
  recording::clear_calls();
  EXPECT_EQ(initialize_interface(), -42);
  const auto log = recording::calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].op, "initialize_interface");
  EXPECT_EQ(log[1].channel, 2);
  EXPECT_EQ(log[1].args, kSwitchArgs);
}

// Channel 1's refusal ends the call before channel 2 is asked and leaves the mode off. The next
// setup reveals this by choosing enable_fifo for channel 2.
TEST_F(OpenBoard, DynamicBufferingRefusedByChannelOneLeavesChannelTwoInFifoMode) {
  recording::script("enable_dyn_obj_buf", 1, {-51});
  EXPECT_EQ(CANPC_enable_dyn_obj_buf(), -51);
  EXPECT_EQ(reached(), (std::vector<Reached>{{"enable_dyn_obj_buf", 1}}));
  recording::clear_calls();
  initialize_interface();
  EXPECT_EQ(recording::calls().at(1).op, "enable_fifo");
}

// Unlike a refusal by channel 1, this one returns its error with the mode already on, so the next
// setup sends the switches to channel 2 as well.
TEST_F(OpenBoard, DynamicBufferingRefusedByChannelTwoIsReportedAndStillSet) {
  recording::script("enable_dyn_obj_buf", 2, {-52});
  EXPECT_EQ(CANPC_enable_dyn_obj_buf(), -52);
  recording::clear_calls();
  initialize_interface();
  EXPECT_EQ(recording::calls().at(1).op, "initialize_interface");
}

// The mode outlives the board: neither closing, reopening nor CANPC_enable_fifo turns it off.
TEST_F(OpenBoard, DynamicBufferingSurvivesClosingAndReopening) {
  ASSERT_EQ(CANPC_enable_dyn_obj_buf(), 0);
  INIPC_close_board();
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  CANPC_enable_fifo();
  recording::clear_calls();
  initialize_interface();
  EXPECT_EQ(reached(), (std::vector<Reached>{{"initialize_interface", 1}, {"initialize_interface", 2}}));
}

// The reported value is the low 16 bits with their two bytes exchanged: 0x7ABC12EF keeps 0x12EF
// and becomes 0xEF12.
struct VersionCase {
  INT32 hw_from_library, hw_reported;
};

std::ostream &operator<<(std::ostream &os, const VersionCase &v) {
  return os << std::hex << "0x" << v.hw_from_library;
}
class Version : public OpenBoard, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(Version, ChannelOneAnswersWithTheHardwareBytesExchanged) {
  // The library supplies one chip type, 5, which must end up in both chip entries although only
  // channel 1 is queried.
  recording::set_version({0x0501, 0x0602, GetParam().hw_from_library, 0x7777, 5});
  INT32 sw = 0, fw = 0, hw = -1, license = 0, chip[2] = {-1, -1};
  ASSERT_EQ(CANPC_get_version(&sw, &fw, &hw, &license, chip), 0);
  EXPECT_EQ(sw, 0x0501);
  EXPECT_EQ(fw, 0x0602);
  EXPECT_EQ(hw, GetParam().hw_reported);
  EXPECT_EQ(license, 0x7777);
  EXPECT_EQ(chip[0], 5);
  EXPECT_EQ(chip[1], 5);
  const auto log = recording::calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].channel, 1);
  // The caller's own pointers reach the library, except the hardware version's.
  EXPECT_EQ(log[0].args[0], recording::arg(&sw));
  EXPECT_EQ(log[0].args[1], recording::arg(&fw));
  EXPECT_NE(log[0].args[2], recording::arg(&hw));
  EXPECT_EQ(log[0].args[3], recording::arg(&license));
  EXPECT_EQ(log[0].args[4], recording::arg(&chip[0]));
}

// 0x12340000 gives 0 because the upper half is dropped, and -1 gives 0xFFFF, so no sign bits leak
// into the result.
INSTANTIATE_TEST_SUITE_P(HardwareVersions, Version,
                         ::testing::Values(VersionCase{0x102, 0x201}, VersionCase{0x12340000, 0},
                                           VersionCase{-1, 0xFFFF},
                                           VersionCase{0x7ABC12EF, 0xEF12},
                                           VersionCase{0x00FF, 0xFF00}));

// The byte exchange and the copy into chip[1] happen only after success, so 99 and 77 survive.
TEST_F(OpenBoard, FailedVersionQueryLeavesHardwareVersionAndSecondChipType) {
  recording::set_version({1, 2, 0x102, 4, 5});
  recording::script("get_version", 1, {-61});
  INT32 sw = 0, fw = 0, hw = 99, license = 0, chip[2] = {-1, 77};
  EXPECT_EQ(CANPC_get_version(&sw, &fw, &hw, &license, chip), -61);
  EXPECT_EQ(hw, 99);
  EXPECT_EQ(chip[1], 77);
  EXPECT_EQ(sw, 1) << "what the library wrote before failing stays";
  EXPECT_EQ(chip[0], 5);
}

}  // namespace
