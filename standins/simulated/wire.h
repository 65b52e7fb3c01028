// What a board's shared bus and the bus host (bus_host.cpp) say to each other over the bus's
// Unix socket (SOCK_SEQPACKET): fixed-size messages, a board's packets one message each, the
// host's up to kBatch; the board's first one a Hello, the host's answer a Welcome or a Refused.
// Both ends are built from this header; the version in the Hello and the Welcome keeps two
// builds of another layout apart.
//
// A bus in virtual time has a second kind of peer: a program's clock (virtual_time.cpp), one
// connection a process, whose first message is a Join. Its time is the host's: the host moves it
// on only while every such program waits, and tells each one the time it moved to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "talvero_frame.h"

namespace talvero::wire {

constexpr uint32_t kMagic = 0x54425553;  // "TBUS"
constexpr uint32_t kVersion = 3;
constexpr size_t kBatch = 64;  // messages a packet holds at most

enum class Kind : uint32_t {
  // board to host
  Hello = 1,   // a: kMagic, b: kVersion, c: bit rate (0: any), channel: its channels (bit 0: 1, bit 1: 2),
               // frame.len: the nodes setting (0: not set, 1: others, 2: none), frame.id: the bus's
               // time (0: real time, 1: virtual time)
  Close,       // the channel closes: its frames get a second to go out; the host answers Closed
  Transmit,    // frame, time; a: the channel's sequence number
  Cyclic,      // a cyclic object starts: frame, time: its first frame's, a: the object, b: how many
               // frames (0: for ever), c: the period in microseconds
  CyclicData,  // a: the object; frame: its new data, for the frames due from now on
  CyclicStop,  // a: the object
  Replayed,    // frame, time: its recorded end
  Timing,      // a: bit rate, c: ticks of 16 MHz a bit
  Controller,  // time; a: 1 start, 0 stop
  ResetTx,     // time; the host answers Level
  Fault,       // a: Fault::Kind, b: count, c: microseconds from the board's first start
  // a program's clock to the host (virtual time)
  Join = 16,   // a: kMagic, b: kVersion, c: programs to wait for before time runs (--start-with),
               // channel: seconds of wall time without progress before the holder is named
  Idle,        // every thread of the program waits: time_us: the earliest end of a wait (UINT64_MAX:
               // none), a: the last Time read, b: 1 when a waiting thread watches the board's socket
  Busy,        // a thread of the program woke for something other than time (a descriptor)
  // host to board
  Welcome = 32,  // a: kMagic, b: kVersion, c: the bus's bit rate (0: not set yet)
  Refused,       // a: kMagic, b: kVersion, channel: why (Refusal), c: the bus's bit rate
  Arrived,       // frame, time; a: the channels it reached (bit 0: 1, bit 1: 2)
  Sent,          // frame, time; a: the FIFO's level after it, b: the last sequence number taken
  Lost,          // a: frames dropped while the board did not read
  State,         // time; a: the bus state, b: the error classes
  Level,         // a: the FIFO's level, b: the last sequence number taken
  Closed,        // a: frames dropped at the close
  // host to a program's clock (virtual time); its Welcome carries time_us: the time now, c: the
  // real-time clock's microseconds at that time
  Time = 48,     // time_us: the time now; c: waits ending up to then are over; a: its number; b: 1
                 // when this program's earliest wait ended with it
  Held,          // a: the pid of a program that holds time, b: seconds it has held it
};

enum class Refusal : uint32_t { Version = 1, Bitrate, Nodes, Full, Mode };

struct Message {
  Kind kind;
  int32_t channel;
  uint64_t time_us;  // the steady clock's microseconds (CLOCK_MONOTONIC; in virtual time, the bus's)
  Frame frame;
  uint32_t a, b;
  uint64_t c;
};
static_assert(sizeof(Message) == 48, "the layout both ends read");

}  // namespace talvero::wire
