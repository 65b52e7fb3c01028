/* Compiled as C11: the layout checks in the headers run under a C compiler too, which lays out
 * enums and packed records by its own rules. */
#include "canL2.h"
#include "card_can.h"

#ifndef TALVERO_LAYOUT
#error "the layout checks must be active in C11"
#endif

/* Records as an application fills them, field by field, in C. */
int main(void) {
  CANPC_RESOURCES res = {1, 2, 3, 4, _DB86082_, 5, 6};
  param_struct p = {0};
  PARAM_STRUCT q = {0};
  p.Can = 2;
  q.Time = 7;
  return (res.uChip == 1 && res.uRegisterBase == 6 && p.Can == 2 && q.Time == 7) ? 0 : 1;
}
