// The board's transmit FIFO on SocketCAN, for both channels: a send succeeds while its
// channel's FIFO has room, and frames leave in the order they were sent, as the interface
// takes them. A frame goes to the kernel at once when nothing waits before it; one the kernel
// refuses for want of room (ENOBUFS, EAGAIN), and every one after it, waits here, and a thread
// of this library hands them over as the interface takes them, also while the application
// does not call. A frame is never dropped and never reordered, but by reset_xmt_fifo or
// reset_chip, or when the channel closes and the interface has not taken it within a second.
#pragma once

#include <linux/can.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talvero_frame.h"
#include "tx_fifo.h"

namespace talvero::socketcan {

class TransmitFifo {
 public:
  static constexpr size_t kDepth = TxFifo<can_frame>::kDepth;  // frames a channel's FIFO holds
  struct Ack {
    Frame frame;
    uint64_t time_us;
  };
  enum class Sent { kNow, kQueued, kFull, kDown, kRefused };

  // now_us: the clock acknowledgements made at the hand-over are stamped with.
  explicit TransmitFifo(uint64_t (*now_us)());
  ~TransmitFifo();
  TransmitFifo(const TransmitFifo &) = delete;
  TransmitFifo &operator=(const TransmitFifo &) = delete;

  // The channel's socket, and whether the interface echoes sent frames; -1 when it closes,
  // which drops what waits. Where the interface is named, each frame that waited is handed
  // over only while its link runs.
  void attach(int channel, int fd, bool echo, std::string interface = {});
  // Acknowledgements wanted (made at the hand-over where nothing echoes); echoes counted: the
  // socket receives its own frames back, so that frames in the kernel can be counted.
  void configure(int channel, bool tx_ack, bool echoes_counted);
  Sent send(int channel, const can_frame &cf);
  // Frames not yet on the bus: waiting here, and handed over without their echo yet.
  size_t level(int channel);
  // Drops the frames not yet handed to the kernel; how many.
  size_t drop(int channel);
  // Waits up to `most` for the channel's waiting frames to be handed over; how many are left.
  size_t flush(int channel, std::chrono::milliseconds most);
  void echoed(int channel);
  // The interface went down (nothing is handed over) or came up again.
  void set_down(int channel, bool down);
  // The frames handed over without their echo yet, lost with the interface's queue when it
  // went down: how many, counted from now on as gone.
  size_t lose_in_flight(int channel);
  // The channel's socket was opened again (its interface came back): what waits goes there.
  void replace_fd(int channel, int fd);
  // Whether a hand-over found the interface down since the last ask.
  bool found_down(int channel);
  // The acknowledgements made at the hand-over, oldest first, stamped no later than until_us.
  std::vector<Ack> take_acks(int channel, uint64_t until_us);
  size_t acks(int channel);
  // Readable while acknowledgements have been made since the last take.
  int ack_fd() const { return ack_fd_; }

 private:
  struct Queue {
    TxFifo<can_frame> ring;
    size_t in_flight = 0;
    int fd = -1;
    std::string interface;
    bool echo = true, tx_ack = false, counted = false, down = false, found_down = false;
    std::vector<Ack> acks;
  };
  // Hands one frame to the kernel, under the lock: 0, or the errno that refused it.
  int hand_over(Queue &q, const can_frame &cf);
  void run();
  bool sendable() const;

  uint64_t (*now_us_)();
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  bool stop_ = false;
  Queue q_[2];
  int ack_fd_ = -1;
};

}  // namespace talvero::socketcan
