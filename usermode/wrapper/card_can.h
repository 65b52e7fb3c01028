/*
 * The legacy interface of the two-channel CAN board, libTalveroWrapper.so.5.
 *
 * Conventions of every function below:
 *  1. Each returns an INT32 status: 0 is success; any other value is a code of the channel
 *     library (libTalveroCan.so.5), passed back unchanged. The wrapper makes up no codes.
 *  2. A plain name acts on channel 1 or on the whole board; the suffix "2" names channel 2.
 *  3. Calls on the whole board reach channel 1 first, then channel 2, and combine results:
 *     - set-up calls (reset_chip, start_chip, enable_fifo, enable_error_frame_detection,
 *       enable_dyn_obj_buf, initialize_interface) stop at channel 1's failure and return it,
 *       else return channel 2's result;
 *     - resets (reinitialize, reset_rcv_fifo, reset_xmt_fifo, reset_lost_msg_counter) always
 *       reach both channels and return channel 1's code if it failed, else channel 2's;
 *     - FIFO levels return the sum of both counts, or the first channel's negative code.
 *  4. CANPC_read_ac delivers the events of both channels as one stream in timestamp order
 *     (channel 1 first on equal stamps); param_struct.Can names the channel, 1 or 2.
 *  5. Nothing checks that the board is open: a call on a closed board reaches the channel
 *     library with handle 0.
 *
 * Valid C (C99 and later) and C++.
 */
#ifndef TALVERO_CARD_CAN_H
#define TALVERO_CARD_CAN_H

#include <stddef.h>

#include "BaseTypes.h"

#if defined(__GNUC__)
#define CANPC_API __attribute__((visibility("default")))
#else
#define CANPC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Controller types of the card's resources. */
typedef enum ChipTypeEnum { _82365SL_ = 0, _DB86082_ = 1 } ChipTypeEnum;
/* One byte wide in the record, whatever size the compiler gives an enum. */
typedef USIGN8 ChipType;

/* The card's resources. Part of the opening signature only: never read. */
#pragma pack(push, 1)
typedef struct canpc_ressources_s {
  unsigned short uSocket;
  unsigned short uInterrupt;
  uint64_t ulDPRMemBase;
  USIGN32 ulDPRMemSize;
  ChipType uChip;
  unsigned short uIOAdress;
  unsigned short uRegisterBase;
} CANPC_RESOURCES;
#pragma pack(pop)

/* One event, as CANPC_read_ac delivers it. */
typedef struct {
  USIGN32 Ident;
  INT32 DataLength;
  INT32 RecOverrun_flag;
  INT32 RCV_fifo_lost_msg;
  USIGN8 RCV_data[8];
  INT32 AckOverrun_flag;
  INT32 XMT_ack_fifo_lost_acks;
  INT32 XMT_rmt_fifo_lost_remotes;
  INT32 Bus_state;
  INT32 Error_state;
  INT32 Can; /* 1 or 2 */
  USIGN32 Time;
} param_struct;

/* Opening and closing the board; the two channel handles. */
CANPC_API INT32 INIPC_initialize_board(CANPC_RESOURCES *pCanCardRessource);
CANPC_API INT32 INIPC_close_board(void);
CANPC_API INT32 CANPC_get_fd(unsigned long *pCan1, unsigned long *pCan2);

/* Controller set-up. */
CANPC_API INT32 CANPC_reset_board(void);
CANPC_API INT32 CANPC_reinitialize(void);
CANPC_API INT32 CANPC_reset_chip(void);
CANPC_API INT32 CANPC_start_chip(void);
CANPC_API INT32 CANPC_initialize_chip(INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2, INT32 sam);
CANPC_API INT32 CANPC_initialize_chip2(INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2, INT32 sam);
CANPC_API INT32 CANPC_set_acceptance(USIGN32 AccCodeStd, USIGN32 AccMaskStd, USIGN32 AccCodeXtd,
                                     USIGN32 AccMaskXtd);
CANPC_API INT32 CANPC_set_acceptance2(USIGN32 AccCodeStd, USIGN32 AccMaskStd, USIGN32 AccCodeXtd,
                                      USIGN32 AccMaskXtd);
CANPC_API INT32 CANPC_set_output_control(INT32 OutputControl);
CANPC_API INT32 CANPC_set_output_control2(INT32 OutputControl);
CANPC_API INT32 CANPC_set_mode(INT32 SleepMode, INT32 SpeedMode);
CANPC_API INT32 CANPC_set_mode2(INT32 SleepMode, INT32 SpeedMode);
CANPC_API INT32 CANPC_enable_fifo(void);
CANPC_API INT32 CANPC_enable_dyn_obj_buf(void);
CANPC_API INT32 CANPC_enable_timestamps(void);
CANPC_API INT32 CANPC_enable_error_frame_detection(void);
CANPC_API INT32 CANPC_enable_fifo_transmit_ack(void);
CANPC_API INT32 CANPC_enable_fifo_transmit_ack2(void);
CANPC_API INT32 CANPC_set_rcv_fifo_size(INT32 size);
CANPC_API INT32 CANPC_initialize_interface(INT32 ReceiveFifoEnable, INT32 ReceivePollAll,
                                           INT32 ReceiveEnableAll, INT32 ReceiveIntEnableAll,
                                           INT32 AutoRemoteEnableAll, INT32 TransmitReqFifoEnable,
                                           INT32 TransmitPollAll, INT32 TransmitAckEnableAll,
                                           INT32 TransmitAckFifoEnableAll,
                                           INT32 TransmitRmtFifoEnableAll);

/* Objects. */
CANPC_API INT32 CANPC_define_object(USIGN32 Ident, PINT32 ObjectNumber, INT32 Type,
                                    INT32 ReceiveIntEnable, INT32 AutoRemoteEnable,
                                    INT32 TransmitAckEnable);
CANPC_API INT32 CANPC_define_object2(USIGN32 Ident, PINT32 ObjectNumber, INT32 Type,
                                     INT32 ReceiveIntEnable, INT32 AutoRemoteEnable,
                                     INT32 TransmitAckEnable);
CANPC_API INT32 CANPC_define_cyclic(INT32 ObjectNumber, USIGN32 Rate, USIGN32 Cycles);
CANPC_API INT32 CANPC_define_cyclic2(INT32 ObjectNumber, USIGN32 Rate, USIGN32 Cycles);
CANPC_API INT32 CANPC_send_object(INT32 Ident, INT32 DataLength);
CANPC_API INT32 CANPC_send_object2(INT32 Ident, INT32 DataLength);
CANPC_API INT32 CANPC_send_remote_object(INT32 Ident, INT32 DataLength);
CANPC_API INT32 CANPC_send_remote_object2(INT32 Ident, INT32 DataLength);
CANPC_API INT32 CANPC_supply_object_data(INT32 Ident, INT32 DataLength, PUSIGN8 pData);
CANPC_API INT32 CANPC_supply_object_data2(INT32 Ident, INT32 DataLength, PUSIGN8 pData);
CANPC_API INT32 CANPC_supply_rcv_object_data(INT32 Ident, INT32 DataLength, PUSIGN8 pData);
CANPC_API INT32 CANPC_supply_rcv_object_data2(INT32 Ident, INT32 DataLength, PUSIGN8 pData);
CANPC_API INT32 CANPC_write_object(INT32 Ident, INT32 DataLength, PUSIGN8 pData);
CANPC_API INT32 CANPC_write_object2(INT32 Ident, INT32 DataLength, PUSIGN8 pData);
CANPC_API INT32 CANPC_read_rcv_data(INT32 Ident, PUSIGN8 pData, PUSIGN32 Time);
CANPC_API INT32 CANPC_read_rcv_data2(INT32 Ident, PUSIGN8 pData, PUSIGN32 Time);
CANPC_API INT32 CANPC_read_xmt_data(INT32 Ident, PINT32 pDataLength, PUSIGN8 pXMTData);
CANPC_API INT32 CANPC_read_xmt_data2(INT32 Ident, PINT32 pDataLength, PUSIGN8 pXMTData);

/* Transmission without objects. */
CANPC_API INT32 CANPC_send_data(USIGN32 Ident, INT32 Xtd, INT32 DataLength, PUSIGN8 pData);
CANPC_API INT32 CANPC_send_data2(USIGN32 Ident, INT32 Xtd, INT32 DataLength, PUSIGN8 pData);
CANPC_API INT32 CANPC_send_remote(USIGN32 Ident, INT32 Xtd, INT32 DataLength);
CANPC_API INT32 CANPC_send_remote2(USIGN32 Ident, INT32 Xtd, INT32 DataLength);

/* Events, FIFOs and counters. */
CANPC_API INT32 CANPC_read_ac(param_struct *param);
CANPC_API INT32 CANPC_reset_rcv_fifo(void);
CANPC_API INT32 CANPC_reset_xmt_fifo(void);
CANPC_API INT32 CANPC_reset_lost_msg_counter(void);
CANPC_API INT32 CANPC_read_rcv_fifo_level(void);
CANPC_API INT32 CANPC_read_xmt_fifo_level(void);

/* Board information. Can selects the channel: 1 is channel 1, any other value channel 2. */
CANPC_API INT32 CANPC_get_bus_state(INT32 Can);
CANPC_API INT32 CANPC_get_serial_number(PUSIGN32 serial_number);
CANPC_API INT32 CANPC_get_time(PUSIGN32 time);
/* can_chip_type points to two values: channel 1's and channel 2's controller type. */
CANPC_API INT32 CANPC_get_version(PINT32 sw_version, PINT32 fw_version, PINT32 hw_version,
                                  PINT32 license, PINT32 can_chip_type);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef TALVERO_LAYOUT
TALVERO_LAYOUT(sizeof(unsigned long) == 8, "channel handles are handed out as 64-bit");
TALVERO_LAYOUT(sizeof(ChipType) == 1, "ChipType is one byte");
TALVERO_LAYOUT(sizeof(CANPC_RESOURCES) == 21, "CANPC_RESOURCES is 21 bytes");
TALVERO_LAYOUT(offsetof(CANPC_RESOURCES, uSocket) == 0, "uSocket at 0");
TALVERO_LAYOUT(offsetof(CANPC_RESOURCES, uInterrupt) == 2, "uInterrupt at 2");
TALVERO_LAYOUT(offsetof(CANPC_RESOURCES, ulDPRMemBase) == 4, "ulDPRMemBase at 4");
TALVERO_LAYOUT(offsetof(CANPC_RESOURCES, ulDPRMemSize) == 12, "ulDPRMemSize at 12");
TALVERO_LAYOUT(offsetof(CANPC_RESOURCES, uChip) == 16, "uChip at 16");
TALVERO_LAYOUT(offsetof(CANPC_RESOURCES, uIOAdress) == 17, "uIOAdress at 17");
TALVERO_LAYOUT(offsetof(CANPC_RESOURCES, uRegisterBase) == 19, "uRegisterBase at 19");
TALVERO_LAYOUT(sizeof(param_struct) == 52, "param_struct is 52 bytes");
TALVERO_LAYOUT(offsetof(param_struct, Ident) == 0, "param_struct.Ident at 0");
TALVERO_LAYOUT(offsetof(param_struct, DataLength) == 4, "param_struct.DataLength at 4");
TALVERO_LAYOUT(offsetof(param_struct, RecOverrun_flag) == 8, "param_struct.RecOverrun_flag at 8");
TALVERO_LAYOUT(offsetof(param_struct, RCV_fifo_lost_msg) == 12, "param_struct.RCV_fifo_lost_msg at 12");
TALVERO_LAYOUT(offsetof(param_struct, RCV_data) == 16, "param_struct.RCV_data at 16");
TALVERO_LAYOUT(offsetof(param_struct, AckOverrun_flag) == 24, "param_struct.AckOverrun_flag at 24");
TALVERO_LAYOUT(offsetof(param_struct, XMT_ack_fifo_lost_acks) == 28, "param_struct.XMT_ack_fifo_lost_acks at 28");
TALVERO_LAYOUT(offsetof(param_struct, XMT_rmt_fifo_lost_remotes) == 32, "param_struct.XMT_rmt_fifo_lost_remotes at 32");
TALVERO_LAYOUT(offsetof(param_struct, Bus_state) == 36, "param_struct.Bus_state at 36");
TALVERO_LAYOUT(offsetof(param_struct, Error_state) == 40, "param_struct.Error_state at 40");
TALVERO_LAYOUT(offsetof(param_struct, Can) == 44, "param_struct.Can at 44");
TALVERO_LAYOUT(offsetof(param_struct, Time) == 48, "param_struct.Time at 48");
#endif

#endif /* TALVERO_CARD_CAN_H */
