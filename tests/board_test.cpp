// Opening and closing the board, and handing out the channel handles.

#include <cstring>

#include "board_fixture.h"

namespace {

// Checks what the board functions pass to the channel library and what they return, by reading
// back the call log and the issued handles that the recording double keeps. Tests of the opening
// itself reset the double and open the board on their own, while the OpenBoard ones start from an
// open board with an empty log. This helper reads both channel handles, and its ASSERT ends only
// the helper, not the test that called it.
void get_fd(unsigned long &h1, unsigned long &h2) { ASSERT_EQ(CANPC_get_fd(&h1, &h2), 0); }

TEST(Board, HandlesAreZeroBeforeOpening) {
  recording::reset();
  // Starting from values other than 0 shows that the call really writes both handles.
  unsigned long h1 = 1, h2 = 2;
  get_fd(h1, h2);
  EXPECT_EQ(h1, 0u);
  EXPECT_EQ(h2, 0u);
}

TEST(Board, OpensChannelOneThenTwoByNameAndHandsOutFullHandles) {
  recording::reset();
  CANPC_RESOURCES res{};
  ASSERT_EQ(INIPC_initialize_board(&res), 0);
  const auto log = recording::calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].op, "initialize_channel");
  EXPECT_EQ(log[0].name, "Talvero1");
  EXPECT_EQ(log[1].name, "Talvero2");
  const auto issued = recording::issued_handles();
  ASSERT_EQ(issued.size(), 2u);
  // A handle squeezed through a 32-bit type on its way out would lose those high bits and fail the
  // comparison below.
  EXPECT_GT(issued[0], 0xFFFFFFFFu) << "the double's handles have high bits set";
  unsigned long h1 = 0, h2 = 0;
  get_fd(h1, h2);
  EXPECT_EQ(h1, issued[0]);
  EXPECT_EQ(h2, issued[1]);
}

TEST(Board, NullResourcesOpenLikeAValidRecord) {
  recording::reset();
  EXPECT_EQ(INIPC_initialize_board(nullptr), 0);
  EXPECT_EQ(recording::issued_handles().size(), 2u);
}

TEST(Board, ChannelOneFailingLeavesChannelTwoUnopened) {
  recording::reset();
  // The code scripted for channel 1 must come back unchanged, and the log must end there, with no
  // attempt on channel 2.
  recording::script("initialize_channel", 1, {-31});
  EXPECT_EQ(INIPC_initialize_board(nullptr), -31);
  EXPECT_EQ(reached(), (std::vector<Reached>{{"initialize_channel", 1}}));
  unsigned long h1 = 1, h2 = 1;
  get_fd(h1, h2);
  EXPECT_EQ(h1, 0u);
  EXPECT_EQ(h2, 0u);
}

TEST(Board, ChannelTwoFailingLeavesTheBoardHalfOpen) {
  recording::reset();
  recording::script("initialize_channel", 2, {-32});
  EXPECT_EQ(INIPC_initialize_board(nullptr), -32);
  // Each variable starts with what it must not hold afterwards, so neither check can pass on a
  // handle left unwritten.
  unsigned long h1 = 0, h2 = 1;
  get_fd(h1, h2);
  EXPECT_EQ(h1, recording::issued_handles().at(0));
  EXPECT_EQ(h2, 0u);
  // Calls are forwarded whatever the state: channel 2 is reached with handle 0.
  recording::clear_calls();
  EXPECT_EQ(CANPC_start_chip(), 0);
  const auto log = recording::calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].handle, h1);
  EXPECT_EQ(log[1].handle, 0u);
}

TEST_F(OpenBoard, ClosingClosesBothChannelsAndClearsTheHandles) {
  const auto issued = recording::issued_handles();
  EXPECT_EQ(INIPC_close_board(), 0);
  const auto log = recording::calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].op, "close_channel");
  EXPECT_EQ(log[0].handle, issued[0]);
  EXPECT_EQ(log[1].handle, issued[1]);
  unsigned long h1 = 1, h2 = 1;
  get_fd(h1, h2);
  EXPECT_EQ(h1, 0u);
  EXPECT_EQ(h2, 0u);
  recording::clear_calls();
  // Sending after the close shows that the old handle is not kept anywhere: the call still goes
  // out, but with handle 0.
  CANPC_send_data(1, 0, 0, nullptr);
  EXPECT_EQ(recording::calls().at(0).handle, 0u);
}

TEST_F(OpenBoard, ClosingAClosedBoardClosesHandleZeroAndSucceeds) {
  INIPC_close_board();
  // The failure is scripted under channel 0 because the second close carries handle 0; the board's
  // close must return 0 in spite of it.
  recording::script("close_channel", 0, {-5});
  recording::clear_calls();
  EXPECT_EQ(INIPC_close_board(), 0);
  const auto log = recording::calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].handle, 0u);
  EXPECT_EQ(log[1].handle, 0u);
}

// The next open hands the channel library the cleared records to write into: handle 0, not
// the closed channels' handles (compare ReopeningOverwritesTheHandlesWithoutClosing).
TEST_F(OpenBoard, ClosingClearsTheRecordsTheNextOpenWritesInto) {
  INIPC_close_board();
  recording::clear_calls();
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  const auto log = recording::calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, "Talvero1");
  EXPECT_EQ(log[0].handle, 0u);
  EXPECT_EQ(log[1].name, "Talvero2");
  EXPECT_EQ(log[1].handle, 0u);
}

TEST_F(OpenBoard, ReopeningOverwritesTheHandlesWithoutClosing) {
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  const auto issued = recording::issued_handles();
  // Two handles come from the fixture's open and two from this one, so entries 0 and 1 are the old
  // pair and 2 and 3 the new.
  ASSERT_EQ(issued.size(), 4u);
  EXPECT_EQ(reached(), (std::vector<Reached>{{"initialize_channel", 1}, {"initialize_channel", 2}}));
  // The channel library is given the record's current handle to overwrite.
  EXPECT_EQ(recording::calls().at(0).handle, issued[0]);
  unsigned long h1 = 0, h2 = 0;
  get_fd(h1, h2);
  EXPECT_EQ(h1, issued[2]);
  EXPECT_EQ(h2, issued[3]);
}

}  // namespace
