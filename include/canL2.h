/*
 * The channel library libTalveroCan.so.5: one CAN channel at a time.
 *
 * A channel is opened by name with INIL2_initialize_channel and named by its handle afterwards.
 * Every CANL2_ operation takes the handle first, then the arguments of the legacy CANPC_
 * function of the same name, and returns an INT32 status: 0 is success, anything else a code
 * of the channel library. Departures from that rule are noted at the operation.
 *
 * Valid C (C99 and later) and C++.
 */
#ifndef TALVERO_CANL2_H
#define TALVERO_CANL2_H

#include <stddef.h>

#include "BaseTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque 64-bit channel handle; never interpreted by its users. */
typedef uint64_t CANL2_HANDLE;

/* A channel: its handle (0 while closed) and the NUL-terminated name it was opened by. */
typedef struct canl2_ch_s {
  CANL2_HANDLE ulChannelHandle;
  USIGN8 sChannelName[80];
} CANL2_CH_STRUCT;

/* One event of a channel, as CANL2_read_ac fills it. Byte-packed: no gap before Can. */
#pragma pack(push, 1)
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
  uint64_t Can;
  USIGN32 Time;
} PARAM_STRUCT;
#pragma pack(pop)

/* Opening and closing a channel. */
INT32 INIL2_initialize_channel(CANL2_HANDLE *pChannelHandle, const char *pChannelName);
INT32 INIL2_close_channel(CANL2_HANDLE handle);

/* Controller set-up. */
INT32 CANL2_reinitialize(CANL2_HANDLE handle);
INT32 CANL2_reset_chip(CANL2_HANDLE handle);
INT32 CANL2_start_chip(CANL2_HANDLE handle);
INT32 CANL2_initialize_chip(CANL2_HANDLE handle, INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2,
                            INT32 sam);
INT32 CANL2_set_acceptance(CANL2_HANDLE handle, USIGN32 AccCodeStd, USIGN32 AccMaskStd,
                           USIGN32 AccCodeXtd, USIGN32 AccMaskXtd);
INT32 CANL2_set_output_control(CANL2_HANDLE handle, INT32 OutputControl);
INT32 CANL2_enable_fifo(CANL2_HANDLE handle);
INT32 CANL2_enable_dyn_obj_buf(CANL2_HANDLE handle);
INT32 CANL2_enable_error_frame_detection(CANL2_HANDLE handle);
INT32 CANL2_enable_fifo_transmit_ack(CANL2_HANDLE handle);
INT32 CANL2_initialize_interface(CANL2_HANDLE handle, INT32 ReceiveFifoEnable,
                                 INT32 ReceivePollAll, INT32 ReceiveEnableAll,
                                 INT32 ReceiveIntEnableAll, INT32 AutoRemoteEnableAll,
                                 INT32 TransmitReqFifoEnable, INT32 TransmitPollAll,
                                 INT32 TransmitAckEnableAll, INT32 TransmitAckFifoEnableAll,
                                 INT32 TransmitRmtFifoEnableAll);

/* Objects. */
INT32 CANL2_define_object(CANL2_HANDLE handle, USIGN32 Ident, PINT32 ObjectNumber, INT32 Type,
                          INT32 ReceiveIntEnable, INT32 AutoRemoteEnable,
                          INT32 TransmitAckEnable);
INT32 CANL2_define_cyclic(CANL2_HANDLE handle, INT32 ObjectNumber, USIGN32 Rate, USIGN32 Cycles);
INT32 CANL2_send_object(CANL2_HANDLE handle, INT32 Ident, INT32 DataLength);
INT32 CANL2_send_remote_object(CANL2_HANDLE handle, INT32 Ident, INT32 DataLength);
INT32 CANL2_supply_object_data(CANL2_HANDLE handle, INT32 Ident, INT32 DataLength, PUSIGN8 pData);
INT32 CANL2_supply_rcv_object_data(CANL2_HANDLE handle, INT32 Ident, INT32 DataLength,
                                   PUSIGN8 pData);
INT32 CANL2_write_object(CANL2_HANDLE handle, INT32 Ident, INT32 DataLength, PUSIGN8 pData);
INT32 CANL2_read_rcv_data(CANL2_HANDLE handle, INT32 Ident, PUSIGN8 pData, PUSIGN32 Time);
INT32 CANL2_read_xmt_data(CANL2_HANDLE handle, INT32 Ident, PINT32 pDataLength,
                          PUSIGN8 pXMTData);

/* Transmission without objects. */
INT32 CANL2_send_data(CANL2_HANDLE handle, USIGN32 Ident, INT32 Xtd, INT32 DataLength,
                      PUSIGN8 pData);
INT32 CANL2_send_remote(CANL2_HANDLE handle, USIGN32 Ident, INT32 Xtd, INT32 DataLength);

/* Board information. The hardware version goes to its own INT32 (hw_version). */
INT32 CANL2_get_serial_number(CANL2_HANDLE handle, PUSIGN32 serial_number);
INT32 CANL2_get_time(CANL2_HANDLE handle, PUSIGN32 time);
INT32 CANL2_get_version(CANL2_HANDLE handle, PINT32 sw_version, PINT32 fw_version,
                        PINT32 hw_version, PINT32 license, PINT32 can_chip_type);

/* FIFOs and counters. The two level operations return a count, or a negative code. */
INT32 CANL2_reset_rcv_fifo(CANL2_HANDLE handle);
INT32 CANL2_reset_xmt_fifo(CANL2_HANDLE handle);
INT32 CANL2_reset_lost_msg_counter(CANL2_HANDLE handle);
INT32 CANL2_read_rcv_fifo_level(CANL2_HANDLE handle);
INT32 CANL2_read_xmt_fifo_level(CANL2_HANDLE handle);

/* The state of the channel's bus. */
INT32 CANL2_get_bus_state(CANL2_HANDLE handle);

/* Reads one event: 0 when there is none; any other result comes with *param filled. */
INT32 CANL2_read_ac(CANL2_HANDLE handle, PARAM_STRUCT *param);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef TALVERO_LAYOUT
TALVERO_LAYOUT(sizeof(CANL2_HANDLE) == 8, "a channel handle is 64-bit");
TALVERO_LAYOUT(sizeof(CANL2_CH_STRUCT) == 88, "CANL2_CH_STRUCT is 88 bytes");
TALVERO_LAYOUT(offsetof(CANL2_CH_STRUCT, ulChannelHandle) == 0, "ulChannelHandle at 0");
TALVERO_LAYOUT(offsetof(CANL2_CH_STRUCT, sChannelName) == 8, "sChannelName at 8");
TALVERO_LAYOUT(sizeof(PARAM_STRUCT) == 56, "PARAM_STRUCT is 56 bytes");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, Ident) == 0, "PARAM_STRUCT.Ident at 0");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, DataLength) == 4, "PARAM_STRUCT.DataLength at 4");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, RecOverrun_flag) == 8, "PARAM_STRUCT.RecOverrun_flag at 8");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, RCV_fifo_lost_msg) == 12, "PARAM_STRUCT.RCV_fifo_lost_msg at 12");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, RCV_data) == 16, "PARAM_STRUCT.RCV_data at 16");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, AckOverrun_flag) == 24, "PARAM_STRUCT.AckOverrun_flag at 24");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, XMT_ack_fifo_lost_acks) == 28, "PARAM_STRUCT.XMT_ack_fifo_lost_acks at 28");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, XMT_rmt_fifo_lost_remotes) == 32, "PARAM_STRUCT.XMT_rmt_fifo_lost_remotes at 32");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, Bus_state) == 36, "PARAM_STRUCT.Bus_state at 36");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, Error_state) == 40, "PARAM_STRUCT.Error_state at 40");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, Can) == 44, "PARAM_STRUCT.Can at 44");
TALVERO_LAYOUT(offsetof(PARAM_STRUCT, Time) == 52, "PARAM_STRUCT.Time at 52");
#endif

#endif /* TALVERO_CANL2_H */
