// Common set-up of the simulated board's tests.
#pragma once

#include <gtest/gtest.h>

#include "card_can.h"

// Opens the board at 500 kbit/s with both receive FIFOs on, optionally transmit
// acknowledgements, and starts both channels.
inline void start_board(bool ack1 = false, bool ack2 = false) {
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  ASSERT_EQ(CANPC_initialize_chip(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_initialize_chip2(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0), 0);
  if (ack1) {
    ASSERT_EQ(CANPC_enable_fifo_transmit_ack(), 0);
  }
  if (ack2) {
    ASSERT_EQ(CANPC_enable_fifo_transmit_ack2(), 0);
  }
  ASSERT_EQ(CANPC_start_chip(), 0);
}
