/* The application's header is plain C: this file is compiled as C99 with -pedantic-errors and
 * -Wstrict-prototypes, and takes the address of every exported function. */
#include <stdio.h>

#include "card_can.h"

/* Proves that the header can be used from C and that the functions listed here link, by storing
   their addresses in a table, counting them and making one real call. The addresses share this one
   pointer type only to fit in an array; they are compared with NULL and not called through it,
   since a call through a mismatched type is undefined in C. */
typedef void (*any_function)(void);
/* The cast is needed because the functions have different signatures, which an initialiser without
   it would be rejected for. */
#define F(name) (any_function) name

static const any_function kFunctions[] = {
    F(INIPC_initialize_board), F(INIPC_close_board), F(CANPC_get_fd),
    F(CANPC_reset_board), F(CANPC_reinitialize), F(CANPC_reset_chip), F(CANPC_start_chip),
    F(CANPC_initialize_chip), F(CANPC_initialize_chip2), F(CANPC_set_acceptance),
    F(CANPC_set_acceptance2), F(CANPC_set_output_control), F(CANPC_set_output_control2),
    F(CANPC_set_mode), F(CANPC_set_mode2), F(CANPC_enable_fifo), F(CANPC_enable_dyn_obj_buf),
    F(CANPC_enable_timestamps), F(CANPC_enable_error_frame_detection),
    F(CANPC_enable_fifo_transmit_ack), F(CANPC_enable_fifo_transmit_ack2),
    F(CANPC_set_rcv_fifo_size), F(CANPC_initialize_interface), F(CANPC_define_object),
    F(CANPC_define_object2), F(CANPC_define_cyclic), F(CANPC_define_cyclic2),
    F(CANPC_send_object), F(CANPC_send_object2), F(CANPC_send_remote_object),
    F(CANPC_send_remote_object2), F(CANPC_supply_object_data), F(CANPC_supply_object_data2),
    F(CANPC_supply_rcv_object_data), F(CANPC_supply_rcv_object_data2), F(CANPC_write_object),
    F(CANPC_write_object2), F(CANPC_read_rcv_data), F(CANPC_read_rcv_data2),
    F(CANPC_read_xmt_data), F(CANPC_read_xmt_data2), F(CANPC_send_data), F(CANPC_send_data2),
    F(CANPC_send_remote), F(CANPC_send_remote2), F(CANPC_read_ac), F(CANPC_reset_rcv_fifo),
    F(CANPC_reset_xmt_fifo), F(CANPC_reset_lost_msg_counter), F(CANPC_read_rcv_fifo_level),
    F(CANPC_read_xmt_fifo_level), F(CANPC_get_bus_state), F(CANPC_get_serial_number),
    F(CANPC_get_time), F(CANPC_get_version),
};

int main(void) {
  size_t n = sizeof kFunctions / sizeof kFunctions[0];
  size_t i, resolved = 0;
  /* Both start at 1, so a call that returned 0 without writing the handles would be caught. */
  unsigned long h1 = 1, h2 = 1;
  for (i = 0; i < n; ++i)
    if (kFunctions[i] != NULL) ++resolved;
  /* A call through the header from C: before opening, both handles are 0. */
  if (CANPC_get_fd(&h1, &h2) != 0 || h1 != 0 || h2 != 0) {
    fprintf(stderr, "CANPC_get_fd from C: %lu %lu\n", h1, h2);
    return 1;
  }
  /* The fixed count catches an entry dropped from the table, which the comparison with n alone
     would not. When a function is added, change 55 here and in both messages. */
  if (n != 55 || resolved != n) {
    fprintf(stderr, "%lu of %lu functions resolved; 55 expected\n", (unsigned long)resolved,
            (unsigned long)n);
    return 1;
  }
  printf("55 functions resolved from C\n");
  return 0;
}
