/* tarnvale.h compiled as C: the connection block's fields sit at the offsets
 * of the 136-byte layout, and a C caller links against libtarnvale.so. */
#include <stddef.h>
#include <string.h>

#include "tarnvale.h"

_Static_assert(offsetof(TConnParamRec, Dev_ID) == 0, "Dev_ID at 0");
_Static_assert(offsetof(TConnParamRec, ComPort) == 4, "ComPort at 4");
_Static_assert(offsetof(TConnParamRec, ComBaudrate) == 8, "ComBaudrate at 8");
_Static_assert(offsetof(TConnParamRec, IPAddress) == 12, "IPAddress at 12");
_Static_assert(offsetof(TConnParamRec, IPPort) == 28, "IPPort at 28");
_Static_assert(offsetof(TConnParamRec, USBPath) == 32, "USBPath at 32");
_Static_assert(offsetof(TConnParamRec, CommType) == 132, "CommType at 132");
_Static_assert(TARNVALE_SEARCH_BUFFER_SIZE == 58112, "search buffer");
_Static_assert(offsetof(TM1CardFormat, Count) == 8, "M1 entry count at 8");
_Static_assert(offsetof(TM1CardFormat, Entries) == 12, "M1 entries at 12");
_Static_assert(sizeof(TM1CardFormat) == 396, "M1 format block");
_Static_assert(sizeof(TNameListRec) == 356, "name-list entry");
_Static_assert(TARNVALE_NAME_LIST_BATCH_SIZE == 5696, "16 name-list entries");

/* Connects the all-zero block (serial port 0) from C; returns the status. */
int32_t HeaderCheckConnectZeroBlock(void) {
  TConnParamRec block;
  memset(&block, 0, sizeof block);
  return ConnectDevice(block);
}
