// The legacy two-channel board interface over the per-channel library.
//
// Each exported function is one row that names the channel(s) it reaches and how results
// combine; the patterns are written once, below. Nothing runs at load: all state is plain
// static data, zero at load, and the reader's mutex is statically initialised.
//
// Handles and the channel-2 buffer-mode flag are read by unlocked calls while opening,
// closing and enabling may write them from another thread, so they are accessed with
// relaxed atomics (plain moves on x86-64).

#include "card_can.h"

#include <pthread.h>
#include <string.h>

#include "canL2.h"

namespace {

// The board's two channels. Written only by opening and closing the board.
CANL2_CH_STRUCT ch1;
CANL2_CH_STRUCT ch2;

// Per-channel settings: channel[1] is channel 2, whose flag says whether dynamic object
// buffering was switched on. Set once, never cleared while the library is loaded.
struct channel_struct {
  INT32 dyn_enable;
};
channel_struct channel[2];

// The reader's look-ahead: one pending event per channel; a result of 0 is an empty slot.
INT32 ret1;
INT32 ret2;
PARAM_STRUCT para1;
PARAM_STRUCT para2;
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr char kName1[] = "Talvero1";
constexpr char kName2[] = "Talvero2";

template <typename T>
inline T load(T &v) {
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T>
inline void store(T &v, T x) {
  __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}

inline CANL2_HANDLE handle(CANL2_CH_STRUCT &ch) { return load(ch.ulChannelHandle); }

// ---- Routing patterns -------------------------------------------------------------------

template <auto Op, typename... A>
inline INT32 channel1(A... a) {
  return Op(handle(ch1), a...);
}

template <auto Op, typename... A>
inline INT32 channel2(A... a) {
  return Op(handle(ch2), a...);
}

// Channel 2 is left as it was when channel 1 fails.
template <auto Op, typename... A>
inline INT32 both_stop_on_failure(A... a) {
  const INT32 r1 = Op(handle(ch1), a...);
  if (r1 != 0) return r1;
  return Op(handle(ch2), a...);
}

// Both channels always; the first failure is what the caller hears of.
template <auto Op>
inline INT32 both_first_failure() {
  const INT32 r1 = Op(handle(ch1));
  const INT32 r2 = Op(handle(ch2));
  return r1 != 0 ? r1 : r2;
}

// Counts of both channels added; a negative result is a code, never part of a sum. The sum
// wraps in 32 bits like the counter it reports, without signed overflow.
template <auto Op>
inline INT32 both_summed() {
  const INT32 r1 = Op(handle(ch1));
  const INT32 r2 = Op(handle(ch2));
  if (r1 < 0) return r1;
  if (r2 < 0) return r2;
  return static_cast<INT32>(static_cast<USIGN32>(r1) + static_cast<USIGN32>(r2));
}

template <typename... A>
inline INT32 no_operation(A...) {
  return 0;
}

// ---- Board ------------------------------------------------------------------------------

// The channel library writes the handle with a plain store, so it writes into a local that
// starts from the record's handle; the record then takes it atomically, whatever the result.
INT32 open_channel(CANL2_CH_STRUCT &ch) {
  CANL2_HANDLE h = handle(ch);
  const INT32 r = INIL2_initialize_channel(&h, reinterpret_cast<const char *>(ch.sChannelName));
  store(ch.ulChannelHandle, h);
  return r;
}

void clear_channel(CANL2_CH_STRUCT &ch) {
  store(ch.ulChannelHandle, CANL2_HANDLE{0});
  memset(ch.sChannelName, 0, sizeof ch.sChannelName);
}

// ---- Reader -----------------------------------------------------------------------------

class Lock {
 public:
  explicit Lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Lock() { pthread_mutex_unlock(&m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  pthread_mutex_t &m_;
};

// The first eleven fields are laid out alike in both records; Can and Time differ.
constexpr size_t kSharedFields = offsetof(param_struct, Can);
static_assert(kSharedFields == offsetof(PARAM_STRUCT, Can));

INT32 deliver(INT32 &slot, const PARAM_STRUCT &pending, INT32 can, param_struct *param) {
  const INT32 r = slot;
  slot = 0;
  memcpy(param, &pending, kSharedFields);
  param->Can = can;
  param->Time = pending.Time;
  return r;
}

// Serial-number order of the 32-bit timestamps, so the counter's wrap keeps time order.
inline bool later(USIGN32 a, USIGN32 b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

extern "C" {

// ---- Opening and closing the board ------------------------------------------------------

INT32 INIPC_initialize_board(CANPC_RESOURCES * /*pCanCardRessource: never read*/) {
  // Only the name and its NUL are written; the rest of each field keeps its content.
  memcpy(ch1.sChannelName, kName1, sizeof kName1);
  memcpy(ch2.sChannelName, kName2, sizeof kName2);
  const INT32 r = open_channel(ch1);
  if (r != 0) return r;
  return open_channel(ch2);
}

INT32 INIPC_close_board(void) {
  INIL2_close_channel(handle(ch1));
  INIL2_close_channel(handle(ch2));
  clear_channel(ch1);
  clear_channel(ch2);
  return 0;
}

INT32 CANPC_get_fd(unsigned long *pCan1, unsigned long *pCan2) {
  *pCan1 = handle(ch1);
  *pCan2 = handle(ch2);
  return 0;
}

// ---- Routed calls -----------------------------------------------------------------------
// clang-format off
INT32 CANPC_initialize_chip(INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2, INT32 sam)  { return channel1<CANL2_initialize_chip>(presc, sjw, tseg1, tseg2, sam); }
INT32 CANPC_initialize_chip2(INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2, INT32 sam) { return channel2<CANL2_initialize_chip>(presc, sjw, tseg1, tseg2, sam); }
INT32 CANPC_set_acceptance(USIGN32 AccCodeStd, USIGN32 AccMaskStd, USIGN32 AccCodeXtd, USIGN32 AccMaskXtd)  { return channel1<CANL2_set_acceptance>(AccCodeStd, AccMaskStd, AccCodeXtd, AccMaskXtd); }
INT32 CANPC_set_acceptance2(USIGN32 AccCodeStd, USIGN32 AccMaskStd, USIGN32 AccCodeXtd, USIGN32 AccMaskXtd) { return channel2<CANL2_set_acceptance>(AccCodeStd, AccMaskStd, AccCodeXtd, AccMaskXtd); }
INT32 CANPC_set_output_control(INT32 OutputControl)  { return channel1<CANL2_set_output_control>(OutputControl); }
INT32 CANPC_set_output_control2(INT32 OutputControl) { return channel2<CANL2_set_output_control>(OutputControl); }
INT32 CANPC_enable_fifo_transmit_ack(void)  { return channel1<CANL2_enable_fifo_transmit_ack>(); }
INT32 CANPC_enable_fifo_transmit_ack2(void) { return channel2<CANL2_enable_fifo_transmit_ack>(); }
INT32 CANPC_define_object(USIGN32 Ident, PINT32 ObjectNumber, INT32 Type, INT32 ReceiveIntEnable, INT32 AutoRemoteEnable, INT32 TransmitAckEnable)  { return channel1<CANL2_define_object>(Ident, ObjectNumber, Type, ReceiveIntEnable, AutoRemoteEnable, TransmitAckEnable); }
INT32 CANPC_define_object2(USIGN32 Ident, PINT32 ObjectNumber, INT32 Type, INT32 ReceiveIntEnable, INT32 AutoRemoteEnable, INT32 TransmitAckEnable) { return channel2<CANL2_define_object>(Ident, ObjectNumber, Type, ReceiveIntEnable, AutoRemoteEnable, TransmitAckEnable); }
INT32 CANPC_define_cyclic(INT32 ObjectNumber, USIGN32 Rate, USIGN32 Cycles)  { return channel1<CANL2_define_cyclic>(ObjectNumber, Rate, Cycles); }
INT32 CANPC_define_cyclic2(INT32 ObjectNumber, USIGN32 Rate, USIGN32 Cycles) { return channel2<CANL2_define_cyclic>(ObjectNumber, Rate, Cycles); }
INT32 CANPC_send_remote_object(INT32 Ident, INT32 DataLength)  { return channel1<CANL2_send_remote_object>(Ident, DataLength); }
INT32 CANPC_send_remote_object2(INT32 Ident, INT32 DataLength) { return channel2<CANL2_send_remote_object>(Ident, DataLength); }
INT32 CANPC_supply_object_data(INT32 Ident, INT32 DataLength, PUSIGN8 pData)  { return channel1<CANL2_supply_object_data>(Ident, DataLength, pData); }
INT32 CANPC_supply_object_data2(INT32 Ident, INT32 DataLength, PUSIGN8 pData) { return channel2<CANL2_supply_object_data>(Ident, DataLength, pData); }
INT32 CANPC_supply_rcv_object_data(INT32 Ident, INT32 DataLength, PUSIGN8 pData)  { return channel1<CANL2_supply_rcv_object_data>(Ident, DataLength, pData); }
INT32 CANPC_supply_rcv_object_data2(INT32 Ident, INT32 DataLength, PUSIGN8 pData) { return channel2<CANL2_supply_rcv_object_data>(Ident, DataLength, pData); }
INT32 CANPC_send_object(INT32 Ident, INT32 DataLength)  { return channel1<CANL2_send_object>(Ident, DataLength); }
INT32 CANPC_send_object2(INT32 Ident, INT32 DataLength) { return channel2<CANL2_send_object>(Ident, DataLength); }
INT32 CANPC_write_object(INT32 Ident, INT32 DataLength, PUSIGN8 pData)  { return channel1<CANL2_write_object>(Ident, DataLength, pData); }
INT32 CANPC_write_object2(INT32 Ident, INT32 DataLength, PUSIGN8 pData) { return channel2<CANL2_write_object>(Ident, DataLength, pData); }
INT32 CANPC_read_rcv_data(INT32 Ident, PUSIGN8 pData, PUSIGN32 Time)  { return channel1<CANL2_read_rcv_data>(Ident, pData, Time); }
INT32 CANPC_read_rcv_data2(INT32 Ident, PUSIGN8 pData, PUSIGN32 Time) { return channel2<CANL2_read_rcv_data>(Ident, pData, Time); }
INT32 CANPC_read_xmt_data(INT32 Ident, PINT32 pDataLength, PUSIGN8 pXMTData)  { return channel1<CANL2_read_xmt_data>(Ident, pDataLength, pXMTData); }
INT32 CANPC_read_xmt_data2(INT32 Ident, PINT32 pDataLength, PUSIGN8 pXMTData) { return channel2<CANL2_read_xmt_data>(Ident, pDataLength, pXMTData); }
INT32 CANPC_send_data(USIGN32 Ident, INT32 Xtd, INT32 DataLength, PUSIGN8 pData)  { return channel1<CANL2_send_data>(Ident, Xtd, DataLength, pData); }
INT32 CANPC_send_data2(USIGN32 Ident, INT32 Xtd, INT32 DataLength, PUSIGN8 pData) { return channel2<CANL2_send_data>(Ident, Xtd, DataLength, pData); }
INT32 CANPC_send_remote(USIGN32 Ident, INT32 Xtd, INT32 DataLength)  { return channel1<CANL2_send_remote>(Ident, Xtd, DataLength); }
INT32 CANPC_send_remote2(USIGN32 Ident, INT32 Xtd, INT32 DataLength) { return channel2<CANL2_send_remote>(Ident, Xtd, DataLength); }
INT32 CANPC_get_serial_number(PUSIGN32 serial_number) { return channel1<CANL2_get_serial_number>(serial_number); }
INT32 CANPC_get_time(PUSIGN32 time)                   { return channel1<CANL2_get_time>(time); }
INT32 CANPC_reset_chip(void)                          { return both_stop_on_failure<CANL2_reset_chip>(); }
INT32 CANPC_start_chip(void)                          { return both_stop_on_failure<CANL2_start_chip>(); }
INT32 CANPC_enable_fifo(void)                         { return both_stop_on_failure<CANL2_enable_fifo>(); }
INT32 CANPC_enable_error_frame_detection(void)        { return both_stop_on_failure<CANL2_enable_error_frame_detection>(); }
INT32 CANPC_reinitialize(void)                        { return both_first_failure<CANL2_reinitialize>(); }
INT32 CANPC_reset_rcv_fifo(void)                      { return both_first_failure<CANL2_reset_rcv_fifo>(); }
INT32 CANPC_reset_xmt_fifo(void)                      { return both_first_failure<CANL2_reset_xmt_fifo>(); }
INT32 CANPC_reset_lost_msg_counter(void)              { return both_first_failure<CANL2_reset_lost_msg_counter>(); }
INT32 CANPC_read_rcv_fifo_level(void)                 { return both_summed<CANL2_read_rcv_fifo_level>(); }
INT32 CANPC_read_xmt_fifo_level(void)                 { return both_summed<CANL2_read_xmt_fifo_level>(); }
INT32 CANPC_get_bus_state(INT32 Can)                  { return Can == 1 ? channel1<CANL2_get_bus_state>() : channel2<CANL2_get_bus_state>(); }
INT32 CANPC_reset_board(void)                         { return no_operation(); }
INT32 CANPC_set_mode(INT32 SleepMode, INT32 SpeedMode)  { return no_operation(SleepMode, SpeedMode); }
INT32 CANPC_set_mode2(INT32 SleepMode, INT32 SpeedMode) { return no_operation(SleepMode, SpeedMode); }
INT32 CANPC_enable_timestamps(void)                   { return no_operation(); }
INT32 CANPC_set_rcv_fifo_size(INT32 size)             { return no_operation(size); }
// clang-format on

// ---- Buffer mode and interface setup ----------------------------------------------------

INT32 CANPC_enable_dyn_obj_buf(void) {
  const INT32 r1 = CANL2_enable_dyn_obj_buf(handle(ch1));
  if (r1 != 0) return r1;
  const INT32 r2 = CANL2_enable_dyn_obj_buf(handle(ch2));
  store(channel[1].dyn_enable, INT32{1});  // set even when channel 2 refused
  return r2;
}

// Channel 2 takes the same switches once dynamic object buffering is on; otherwise it is
// put in FIFO mode.
INT32 CANPC_initialize_interface(INT32 ReceiveFifoEnable, INT32 ReceivePollAll,
                                 INT32 ReceiveEnableAll, INT32 ReceiveIntEnableAll,
                                 INT32 AutoRemoteEnableAll, INT32 TransmitReqFifoEnable,
                                 INT32 TransmitPollAll, INT32 TransmitAckEnableAll,
                                 INT32 TransmitAckFifoEnableAll, INT32 TransmitRmtFifoEnableAll) {
  const INT32 r1 = CANL2_initialize_interface(
      handle(ch1), ReceiveFifoEnable, ReceivePollAll, ReceiveEnableAll, ReceiveIntEnableAll,
      AutoRemoteEnableAll, TransmitReqFifoEnable, TransmitPollAll, TransmitAckEnableAll,
      TransmitAckFifoEnableAll, TransmitRmtFifoEnableAll);
  if (r1 != 0) return r1;
  if (load(channel[1].dyn_enable) == 0) return CANL2_enable_fifo(handle(ch2));
  return CANL2_initialize_interface(handle(ch2), ReceiveFifoEnable, ReceivePollAll,
                                    ReceiveEnableAll, ReceiveIntEnableAll, AutoRemoteEnableAll,
                                    TransmitReqFifoEnable, TransmitPollAll, TransmitAckEnableAll,
                                    TransmitAckFifoEnableAll, TransmitRmtFifoEnableAll);
}

// ---- Version ----------------------------------------------------------------------------

// Channel 1 answers for the board: the hardware version's two low bytes are exchanged, and
// channel 2 is reported with channel 1's controller type.
INT32 CANPC_get_version(PINT32 sw_version, PINT32 fw_version, PINT32 hw_version, PINT32 license,
                        PINT32 can_chip_type) {
  INT32 hw = 0;
  const INT32 r =
      CANL2_get_version(handle(ch1), sw_version, fw_version, &hw, license, can_chip_type);
  if (r != 0) return r;
  const auto low = static_cast<USIGN32>(hw);
  *hw_version = static_cast<INT32>(((low & 0xFFu) << 8) | ((low >> 8) & 0xFFu));
  can_chip_type[1] = can_chip_type[0];
  return 0;
}

// ---- Merged events ----------------------------------------------------------------------

// One event of look-ahead per channel; the older pending event goes first, channel 1 on a
// tie. A channel whose event is still pending is not read again.
INT32 CANPC_read_ac(param_struct *param) {
  const Lock lock(mutex);
  if (ret1 == 0) ret1 = CANL2_read_ac(handle(ch1), &para1);
  if (ret2 == 0) ret2 = CANL2_read_ac(handle(ch2), &para2);
  if (ret2 != 0 && (ret1 == 0 || later(para1.Time, para2.Time)))
    return deliver(ret2, para2, 2, param);
  if (ret1 != 0) return deliver(ret1, para1, 1, param);
  return 0;
}

}  // extern "C"
