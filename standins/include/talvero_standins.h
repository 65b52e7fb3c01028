/*
 * What our channel libraries (the simulated board, SocketCAN) report, for the applications
 * and tools that decode it. Each is a libTalveroCan.so.5 whose two channels are "Talvero1"
 * and "Talvero2".
 *
 * Results: 0 is success; the failure codes below are negative. CANL2_read_ac returns 0 when
 * nothing is waiting, else one of the event kinds below (positive); CANL2_read_rcv_data returns
 * 1 when its object received data since the last read, else 0. Object numbers, written by
 * CANL2_define_object (type 0 receive, 1 transmit), count from 1. Timestamps are
 * microseconds, truncated to 32 bits, so they wrap as a board's counter does.
 *
 * Each library's settings are environment variables, read when the first channel is opened;
 * the manual pages of talvero-sim and talvero-can list them.
 *
 * Valid C (C99 and later) and C++.
 */
#ifndef TALVERO_STANDINS_H
#define TALVERO_STANDINS_H

/* Failure codes. */
#define TALVERO_E_NAME (-1)       /* no channel of this name: only "Talvero1" and "Talvero2" */
#define TALVERO_E_OPEN (-2)       /* the channel is already open */
#define TALVERO_E_HANDLE (-3)     /* not the handle of an open channel (0 included) */
#define TALVERO_E_STATE (-4)      /* not in the controller state the call needs (send before start) */
#define TALVERO_E_LENGTH (-5)     /* data length outside 0 to 8 */
#define TALVERO_E_IDENT (-6)      /* identifier outside 11 bits (standard) or 29 bits (extended) */
#define TALVERO_E_TRACE (-7)      /* a replay trace cannot be read, has a malformed line or no frame line */
#define TALVERO_E_RECORD (-8)     /* the recording file cannot be opened */
#define TALVERO_E_OBJECT (-9)     /* no such object, or no more objects (at most 64 a channel) */
#define TALVERO_E_ARG (-10)       /* a null pointer or a setting out of range */
#define TALVERO_E_INTERFACE (-11) /* SocketCAN: the channel's interface is missing, down or not CAN,
                                     or refused a socket option the channel needs */
#define TALVERO_E_BUS (-12)       /* the frame was refused: the transmit FIFO is full, the channel
                                     is bus off, or (SocketCAN) the interface is down */
#define TALVERO_E_BIT_TIMING (-13) /* SocketCAN: the interface or the process's rights refuse
                                      the bit timing (TALVERO_CAN_BITTIMING=apply) */

/* Event kinds, the results of CANL2_read_ac. TALVERO_EV_EXTENDED is added for an extended
 * (29-bit) identifier: 0x101 is a data frame with an extended identifier. */
#define TALVERO_EV_DATA 1       /* a received data frame */
#define TALVERO_EV_REMOTE 2     /* a received remote frame */
#define TALVERO_EV_TX_ACK 3     /* a frame this channel sent went out (transmit ack on) */
#define TALVERO_EV_BUS_STATE 4  /* the bus state changed (error frame detection on) */
#define TALVERO_EV_EXTENDED 0x100

/* Bus states, the results of CANL2_get_bus_state and Bus_state of a bus state event. */
#define TALVERO_BUS_ACTIVE 0   /* controller started: error active */
#define TALVERO_BUS_WARNING 1  /* error counters at the warning level (96) or above */
#define TALVERO_BUS_OFF 2      /* controller reset or not yet started, or bus off; SocketCAN:
                                  also the interface down */
#define TALVERO_BUS_PASSIVE 3  /* error passive (a counter at 128 or above) */

/* Sizes. */
#define TALVERO_RX_FIFO_SIZE 256  /* events a channel's receive FIFO holds */
#define TALVERO_TX_FIFO_SIZE 512  /* frames a channel's transmit FIFO holds */
#define TALVERO_OBJECTS 64        /* objects a channel can define */
#define TALVERO_MOST_OBJECTS 4096 /* the most talvero_set_object_limit allows */

/*
 * Blocking for the next event: our channel libraries only (the maker's has no such call, so
 * look it up with dlsym and poll where it is missing). Blocks until an event can be read from
 * either channel of the board, or timeout_us pass: 1 when one is there, 0 when none came,
 * TALVERO_E_HANDLE when no channel is open. From the first call on, the board's reads no
 * longer wait (TALVERO_WAIT_US is set aside): the caller blocks here, then reads until
 * CANPC_read_ac returns 0, when the wrapper holds no event back. Any other call into the
 * board, from another thread, wakes it.
 */
#ifdef __cplusplus
extern "C" {
#endif
int talvero_wait_event(unsigned int timeout_us);

/*
 * More objects: our channel libraries only (look it up with dlsym too). Sets how many objects
 * each channel of the board can define, TALVERO_OBJECTS (the maker's board's count, and the
 * default) to TALVERO_MOST_OBJECTS, for the open channels and those opened later: 0, or
 * TALVERO_E_ARG outside that range. Objects defined already stay. So a rest bus of hundreds of
 * messages runs each on a cyclic object, every period kept by the board.
 */
int talvero_set_object_limit(unsigned int objects);

/*
 * A cyclic object's schedule from a time of the board's: our channel libraries only (dlsym).
 * Object `object` of channel `channel` (1 or 2), sending cyclically, sends its next frame at
 * first_us, the board's microsecond counter as the events' Time stamps it (ahead of now, by
 * less than 2^31), and every period after: 0; TALVERO_E_HANDLE when the channel is not open,
 * TALVERO_E_OBJECT when the object sends no cyclic frames, TALVERO_E_ARG when first_us is not
 * ahead. So objects defined one after another keep phases to the microsecond to each other.
 */
int talvero_align_cyclic(int channel, int object, unsigned int first_us);
#ifdef __cplusplus
}
#endif

#endif /* TALVERO_STANDINS_H */
