// Common set-up of the board model's tests, on the simulated board and on SocketCAN.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "card_can.h"

struct Ev {
  INT32 kind;
  param_struct p;
};

// Reads events until `n` have come or none has for `quiet`: until a read that began after
// `quiet` without an event finds none, so that a test descheduled for longer than `quiet` on a
// loaded machine still reads what fell due meanwhile.
inline std::vector<Ev> read_events(size_t n, std::chrono::milliseconds quiet) {
  std::vector<Ev> out;
  auto last = std::chrono::steady_clock::now();
  while (out.size() < n) {
    const bool quiet_over = std::chrono::steady_clock::now() - last >= quiet;
    Ev e{};
    e.kind = CANPC_read_ac(&e.p);
    if (e.kind == 0) {
      if (quiet_over) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    out.push_back(e);
    last = std::chrono::steady_clock::now();
  }
  return out;
}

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

// The same with error frame detection on both channels, which reports the start as a bus-state
// event on each; those two are read.
inline void start_board_with_error_frames() {
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  ASSERT_EQ(CANPC_enable_error_frame_detection(), 0);
  ASSERT_EQ(CANPC_initialize_chip(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_initialize_chip2(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_start_chip(), 0);
  ASSERT_EQ(read_events(2, std::chrono::milliseconds(500)).size(), 2u) << "both error active at the start";
}
