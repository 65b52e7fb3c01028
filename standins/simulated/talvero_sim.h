/*
 * The simulated board: a stand-in for the channel library libTalveroCan.so.5 whose two
 * channels, "Talvero1" and "Talvero2", sit on one simulated bus as if wired together.
 *
 * Results: 0 is success; the failure codes below are negative. CANL2_read_ac returns 0 when
 * nothing is waiting, else one of the event kinds below (positive); CANL2_read_rcv_data returns
 * 1 when its object received data since the last read, else 0. Object numbers, written by
 * CANL2_define_object (type 0 receive, 1 transmit), count from 1. Timestamps are
 * microseconds of a monotonic clock, truncated to 32 bits, so they wrap as a board's counter
 * does.
 *
 * Settings are environment variables, read once, when the first channel is opened:
 *   TALVERO_SIM_REPLAY=FILE    a candump log replayed onto the bus; its interfaces are mapped by
 *   TALVERO_SIM_MAP=can0=1,can1=2   (default: the trace's interfaces in natural name order, the
 *                              first channel 1 and the second channel 2; frames of any further
 *                              interface are skipped)
 *   TALVERO_SIM_REPLAY1=FILE   a trace replayed onto channel 1, whatever its interfaces
 *   TALVERO_SIM_REPLAY2=FILE   a trace replayed onto channel 2, whatever its interfaces
 *   TALVERO_SIM_PACE=realtime|fast  replayed frames arrive at their recorded spacing in real
 *                              time (default), or as fast as they are read, their timestamps
 *                              still spaced as recorded and the board's clock following them
 *   TALVERO_SIM_RECORD=FILE    what each channel receives is written to FILE as a candump log,
 *                              channel 1 as interface can0, channel 2 as can1
 *   TALVERO_SIM_CLOCK_START=N  the timestamp counter's value when the board's clock starts, at
 *                              the first open (decimal or 0x hex), e.g. 0xFFF00000 to see it wrap
 *                              within seconds
 * Traces are checked whole before anything is replayed: a malformed line, a line longer than
 * 4096 bytes, a read error, a directory or a special file fails the open with
 * TALVERO_SIM_E_TRACE and a message "FILE:LINE: reason". Frames come in time order whatever
 * the order of the lines. Replay starts when every channel it feeds is started; a replayed
 * frame arrives like a received one: only on a started channel, through its acceptance filter,
 * into its receive FIFO.
 *
 * Valid C (C99 and later) and C++.
 */
#ifndef TALVERO_SIM_H
#define TALVERO_SIM_H

/* Failure codes. */
#define TALVERO_SIM_E_NAME (-1)    /* no channel of this name: only "Talvero1" and "Talvero2" */
#define TALVERO_SIM_E_OPEN (-2)    /* the channel is already open */
#define TALVERO_SIM_E_HANDLE (-3)  /* not the handle of an open channel (0 included) */
#define TALVERO_SIM_E_STATE (-4)   /* not in the controller state the call needs (send before start) */
#define TALVERO_SIM_E_LENGTH (-5)  /* data length outside 0 to 8 */
#define TALVERO_SIM_E_IDENT (-6)   /* identifier outside 11 bits (standard) or 29 bits (extended) */
#define TALVERO_SIM_E_TRACE (-7)   /* a replay trace cannot be read or has a malformed line */
#define TALVERO_SIM_E_RECORD (-8)  /* the recording file cannot be opened */
#define TALVERO_SIM_E_OBJECT (-9)  /* no such object, or no more objects (at most 64 a channel) */
#define TALVERO_SIM_E_ARG (-10)    /* a null pointer or a setting out of range */
#define TALVERO_SIM_E_INTERFACE (-11) /* SocketCAN: the channel's interface is missing, down or not CAN */
#define TALVERO_SIM_E_BUS (-12)    /* SocketCAN: the interface refused the frame (down, buffer full) */
#define TALVERO_SIM_E_BIT_TIMING (-13) /* SocketCAN: the interface or the process's rights refuse
                                          the bit timing (TALVERO_CAN_BITTIMING=apply) */

/* Event kinds, the results of CANL2_read_ac. TALVERO_SIM_EV_EXTENDED is added for an
 * extended (29-bit) identifier: 0x101 is a data frame with an extended identifier. */
#define TALVERO_SIM_EV_DATA 1       /* a received data frame */
#define TALVERO_SIM_EV_REMOTE 2     /* a received remote frame */
#define TALVERO_SIM_EV_TX_ACK 3     /* a frame this channel sent went out (transmit ack on) */
#define TALVERO_SIM_EV_BUS_STATE 4  /* the bus state changed (error frame detection on) */
#define TALVERO_SIM_EV_EXTENDED 0x100

/* Bus states, the results of CANL2_get_bus_state and Bus_state of a bus state event. */
#define TALVERO_SIM_BUS_ACTIVE 0   /* controller started: error active */
#define TALVERO_SIM_BUS_WARNING 1  /* SocketCAN: error counters past the warning level */
#define TALVERO_SIM_BUS_OFF 2      /* controller reset or not yet started; SocketCAN: bus off or
                                      the interface down */
#define TALVERO_SIM_BUS_PASSIVE 3  /* SocketCAN: error passive */

/* Sizes. */
#define TALVERO_SIM_RX_FIFO_SIZE 256  /* events a channel's receive FIFO holds */
#define TALVERO_SIM_OBJECTS 64        /* objects a channel can define */

#endif /* TALVERO_SIM_H */
