// Common set-up of the wrapper's tests: a fresh recording double and an opened board.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_can.h"
#include "recording.h"

// The (operation, channel) pairs of a call log, for comparing call order at a glance.
struct Reached {
  std::string op;
  int channel;
  bool operator==(const Reached &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const Reached &r) {
  return os << r.op << "@" << r.channel;
}
inline std::vector<Reached> reached(const std::vector<recording::Call> &log) {
  std::vector<Reached> out;
  for (const auto &c : log) out.push_back({c.op, c.channel});
  return out;
}
inline std::vector<Reached> reached() { return reached(recording::calls()); }

class OpenBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    recording::reset();
    ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
    recording::clear_calls();
  }
};
