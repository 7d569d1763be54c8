/* The terminals' device library, libtarnvale.so: C interface.
 *
 * Rules that hold for every function below:
 *
 * Status.  Every function returns a signed 32-bit status (except
 *   GetDevHandle, which returns the handle, and SearchDev, which returns how
 *   many terminals it found). 0 is success; other values follow the result
 *   code numbering of the system:
 *     1 a frame failed its check        2 the channel failed while reading
 *     3 the channel failed while writing 5 the port cannot be opened
 *     6 no current connection, or a handle that is not the current one
 *     7 the terminal did not answer in time
 *     8 unexpected failure inside the library
 *     9 the terminal's reply could not be understood
 *    11 the terminal does not support the function
 *    12 an argument was refused before any traffic (a null pointer)
 *    16 connecting to the terminal failed
 *   and any other value the terminal itself returns.
 *
 * Buffers.  The caller owns every buffer and pointer; the library never keeps
 *   a pointer after it returns and never allocates for the caller. There are
 *   no size arguments: each buffer has the size this header names beside the
 *   function (1024 bytes for a text buffer that names no size). A text
 *   written by the library is NUL-terminated single-byte text in the system
 *   ANSI code page and is cut to fit its buffer; a text read by the library
 *   is read up to its NUL or its buffer size, whichever comes first. On a
 *   status other than 0 out-values are left as they were, except where a
 *   function says otherwise.
 *
 * Times.  8-byte floating-point day numbers: whole days since 30 December
 *   1899, the fraction being the time of day.
 *
 * Connection.  The library keeps one current connection per process:
 *   - ConnectDevice(block) for the terminal already current (same Dev_ID,
 *     CommType and the fields its channel uses) with its channel open returns
 *     0 and reuses the channel without traffic.
 *   - ConnectDevice for another terminal closes the current channel, makes
 *     the block current and opens its channel; the terminal must answer with
 *     its own Dev_ID.
 *   - After a failed connect the block that was asked for stays current:
 *     GetDeviceCP writes it and returns 0, GetDevHandle returns 0, and every
 *     function that needs the connection returns 6 until a connect succeeds.
 *   - ConnectNewDevice never reuses: it always closes and opens afresh.
 *   - CloseDevice closes the channel and forgets the connection: GetDeviceCP
 *     then writes 136 zero bytes and returns 6, GetDevHandle returns 0.
 *   - Each successful connect gives a new non-zero handle.
 *   - Channels: CommType 0 serial line (ComPort n >= 1 opens the path of key
 *     SerialPath<n> in section Device of System.ini, else /dev/ttyS<n-1>, at
 *     ComBaudrate), 1 TCP and 2 UDP (IPAddress, IPPort), 3 USB (USBPath names
 *     a character device). ComPort below 1, a path that cannot be opened or
 *     an unsupported speed give 5; an unknown CommType, an address that is
 *     not numeric, a port outside 1..65535, a refused connection or a
 *     terminal that does not answer give 16.
 *   - System.ini is read from the folder in ITARNVALE_HOME, else the folder
 *     of the executable. Section Device: Timeout (milliseconds a reply is
 *     waited for, default 1000), Retries (UDP attempts in all, default 3),
 *     SerialPath<n>, SearchAddress (see SearchDev), USBPaths (see
 *     SearchUSBDevice).
 *   - With ITARNVALE_LOOPBACK_ONLY=1 in the environment every destination
 *     outside 127.0.0.0/8 and ::1 is refused (connect: 16; search: skipped).
 *
 * Threads.  Every function takes one process-wide lock for its whole run, so
 *   callers on several threads are served one at a time; they still share
 *   the one current connection and must not interleave connect and call.
 *
 * The wire protocol is described in docs/device-protocol.md.
 */
#ifndef TARNVALE_H
#define TARNVALE_H

#include <stdint.h>

#if defined(__GNUC__)
#define TARNVALE_API __attribute__((visibility("default")))
#else
#define TARNVALE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
/* The connection block: 136 bytes, packed, little-endian. */
typedef struct TConnParamRec {
  int32_t Dev_ID;      /* bytes 0..3 */
  int32_t ComPort;     /* bytes 4..7, 1 for the first serial port */
  int32_t ComBaudrate; /* bytes 8..11 */
  char IPAddress[16];  /* bytes 12..27, dotted IPv4 (or ::1) */
  int32_t IPPort;      /* bytes 28..31 */
  char USBPath[100];   /* bytes 32..131 */
  int32_t CommType;    /* bytes 132..135: 0 serial, 1 TCP, 2 UDP, 3 USB */
} TConnParamRec;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(TConnParamRec) == 136, "TConnParamRec is 136 bytes");
#else
_Static_assert(sizeof(TConnParamRec) == 136, "TConnParamRec is 136 bytes");
#endif

/* Sizes of the caller's buffers. */
#define TARNVALE_TEXT_SIZE 1024
#define TARNVALE_SEARCH_ENTRY_SIZE 227
#define TARNVALE_SEARCH_ENTRIES 256
#define TARNVALE_SEARCH_BUFFER_SIZE (TARNVALE_SEARCH_ENTRY_SIZE * TARNVALE_SEARCH_ENTRIES) /* 58112 */
#define TARNVALE_RING_TABLE_SIZE 660
#define TARNVALE_RECORD_SIZE 658                              /* one TICRecord */
#define TARNVALE_BATCH_SIZE (16 * TARNVALE_RECORD_SIZE)       /* 10528 */
#define TARNVALE_LINE_SIZE 65536 /* GetLineValue's line: read up to 65535 bytes */

/* ---- Connection ---- */
TARNVALE_API int32_t ConnectDevice(TConnParamRec param);
TARNVALE_API int32_t ConnectNewDevice(TConnParamRec param);
/* Writes the current connection's 136-byte block to *param. */
TARNVALE_API int32_t GetDeviceCP(TConnParamRec* param);
/* The current connection's handle; 0 when there is none. */
TARNVALE_API uint32_t GetDevHandle(void);
/* Always 0. */
TARNVALE_API int32_t CloseDevice(void);

/* ---- Clock and identity ---- */
TARNVALE_API int32_t ReadDeviceTime(uint32_t handle, double* time);
TARNVALE_API int32_t SetDeviceTime(uint32_t handle, double time);
/* *size receives 8, the width of the serial number in bytes. */
TARNVALE_API int32_t InsideNewReadDeviceSerial(int32_t* size, int64_t* serial);
/* On 0 the terminal answers to newID from then on, and so does the current
 * connection (its Dev_ID becomes newID). */
TARNVALE_API int32_t SetDeviceID(uint32_t handle, int32_t newID);
/* The terminal generation of the current connection. */
TARNVALE_API int32_t NewGetDeviceType(double* generation);
/* Fills `entries` (TARNVALE_SEARCH_BUFFER_SIZE bytes) with up to 256
 * 227-byte device entries and zeroes the rest; returns how many it found
 * (0 when `entries` is null). Sends one UDP request to each address of key
 * SearchAddress (section Device of System.ini, "host:port" separated by
 * commas, default 255.255.255.255:5010). With flag 1 only terminals whose
 * number lies between MinDev_ID and MaxDev_ID answer; with flag 0 all do. */
TARNVALE_API int32_t SearchDev(uint8_t* entries, int32_t MaxDev_ID, int32_t MinDev_ID,
                               int32_t flag);
/* The same for USB terminals: asks each path of key USBPaths (section Device
 * of System.ini, separated by commas) in turn; an answering terminal is
 * listed with CommType 3 and that path in USBPath. Fills `entries`
 * (TARNVALE_SEARCH_BUFFER_SIZE bytes, the rest zeroed), writes the number
 * found to *count and returns it (0 when either pointer is null). */
TARNVALE_API int32_t SearchUSBDevice(uint8_t* entries, int32_t* count);

/* ---- Settings ---- */
TARNVALE_API int32_t NewReadDeviceWorkMode(int32_t* WorkMode);
TARNVALE_API int32_t NewSetDeviceWorkMode(int32_t WorkMode);
TARNVALE_API int32_t NewReadCardTimeInterval(int32_t* TheSaveCard, int32_t* BetweenTwoCard);
TARNVALE_API int32_t NewSetCardTimeInterval(int32_t TheSaveCard, int32_t BetweenTwoCard);
TARNVALE_API int32_t NewReadStateLampTime(int32_t* GoodLed, int32_t* ErrorLed);
TARNVALE_API int32_t NewSetStateLampTime(int32_t GoodLed, int32_t ErrorLed);
/* GroupSetup: TARNVALE_TEXT_SIZE bytes. */
TARNVALE_API int32_t NewReadDeviceGroupSetup(char* GroupSetup);
TARNVALE_API int32_t NewSetDeviceGroupSetup(const char* GroupSetup);
TARNVALE_API int32_t NewReadDeviceRecordSaveMode(int32_t* RecordSaveMode);
TARNVALE_API int32_t NewSetDeviceRecordSaveMode(int32_t RecordSaveMode);
/* table: TARNVALE_RING_TABLE_SIZE bytes. */
TARNVALE_API int32_t ReadRingTime(uint32_t handle, int32_t* RingNum, uint8_t* table);
TARNVALE_API int32_t SetRingTime(uint32_t handle, int32_t RingNum, const uint8_t* table);
TARNVALE_API int32_t NewReadDeviceWorkTime(int32_t* FourthHour, int32_t* EighthHour,
                                           int32_t* TwelfthHour, int32_t* SixteenthHour,
                                           int32_t* TwentiethHour, int32_t* TwentyFourthHour);
TARNVALE_API int32_t NewSetDeviceWorkTime(int32_t FourthHour, int32_t EighthHour,
                                          int32_t TwelfthHour, int32_t SixteenthHour,
                                          int32_t TwentiethHour, int32_t TwentyFourthHour);
TARNVALE_API int32_t NewReadInterfaceParam(int32_t* vIN1, int32_t* vIN2, int32_t* vIN3);
TARNVALE_API int32_t NewSetInterfaceParam(int32_t vIN1, int32_t vIN2, int32_t vIN3);
TARNVALE_API int32_t NewReadDeviceExtraInterMode(int32_t* ExtraInterMode);
TARNVALE_API int32_t NewSetDeviceExtraInterMode(int32_t ExtraInterMode);
TARNVALE_API int32_t NewReadDeviceRingControlMode(int32_t* RingControlMode);
TARNVALE_API int32_t NewSetDeviceRingControlMode(int32_t RingControlMode);
TARNVALE_API int32_t NewReadAttendMachineMode(int32_t* AttendMachineMode);
TARNVALE_API int32_t NewSetAttendMachineMode(int32_t AttendMachineMode);
TARNVALE_API int32_t NewReadDoorMachineMode(int32_t* DoorMachineMode);
TARNVALE_API int32_t NewSetDoorMachineMode(int32_t DoorMachineMode);
TARNVALE_API int32_t NewReadConsumeMachineMode(int32_t* ConsumeMachineMode);
TARNVALE_API int32_t NewSetConsumeMachineMode(int32_t ConsumeMachineMode);
TARNVALE_API int32_t ReadClockApplicationMode(uint32_t handle, int32_t* AppMode);
TARNVALE_API int32_t SetClockApplicationMode(uint32_t handle, int32_t AppMode);

/* ---- Stored records ----
 * The terminal keeps the records of its swipes, each marked new, read or
 * deleted, oldest first; record number 1 is the oldest record it holds.
 * Batch buffers are TARNVALE_BATCH_SIZE bytes: up to 16 records of
 * TARNVALE_RECORD_SIZE bytes (the TICRecord layout), valid ones first, *count
 * saying how many; the library writes the whole buffer (zeros after the last
 * valid record) and never more. The format argument (TARNVALE_TEXT_SIZE
 * bytes at most) is sent to the terminal and does not change the layout.
 * docs/device-protocol.md gives the terminal's side in full. */

/* The storage format and the return format: each is one (RecordLen, text)
 * pair in the terminal, written by either Set of its pair and returned by
 * both Reads. RecordFmt: TARNVALE_TEXT_SIZE bytes. Never set: RecordLen 658
 * and an empty text. */
TARNVALE_API int32_t NewReadRecordSaveFormat(int32_t* RecordLen, char* RecordFmt);
TARNVALE_API int32_t NewReadRecordStorageFormatEx(int32_t* RecordLen, char* RecordFmt);
TARNVALE_API int32_t NewReadRecordReturnFormat(int32_t* RecordLen, char* RecordFmt);
TARNVALE_API int32_t NewReadRecordReturnFormatEx(int32_t* RecordLen, char* RecordFmt);
/* Keeps the first `length` bytes of the text (all of it when the text is
 * shorter); RecordLen stays. A negative length gives 12. */
TARNVALE_API int32_t NewSetRecordSaveFormat(const char* RecordFmt, int32_t length);
/* Keeps the text; RecordLen stays. */
TARNVALE_API int32_t NewSetRecordStorageFormatEx(const char* RecordFmt);
/* Keeps RecordLen and the text. */
TARNVALE_API int32_t NewSetRecordReturnFormat(int32_t RecordLen, const char* RecordFmt);
/* Keeps the text; RecordLen stays. */
TARNVALE_API int32_t NewSetRecordReturnFormatEx(const char* RecordFmt);

/* *RecordMax: how many records the terminal can hold; *RecordSave: how many
 * it holds now, whatever their marks. */
TARNVALE_API int32_t ReadDeviceRecordTotal(uint32_t handle, int32_t* RecordMax,
                                           int32_t* RecordSave);
/* Collection: up to 16 of the oldest new records, which the terminal then
 * marks read and never hands out again. isFirst 1 starts a collection run,
 * 0 continues it; both hand out the same records, other values give 12. */
TARNVALE_API int32_t NewBatchReadRecord(const char* RecordFmt, int32_t* count, uint8_t* batch,
                                        int32_t isFirst);
/* Up to 16 records from record number StratNo on (below 1: from 1), whatever
 * their marks; no mark changes. */
TARNVALE_API int32_t NewReadRecordNotDel(const char* RecordFmt, int32_t StratNo, int32_t* count,
                                         uint8_t* batch);
/* Up to 16 records marked deleted, oldest first; no mark changes. Control 1
 * starts from the oldest deleted record, 0 continues after the last one this
 * function handed out; other values give 12. */
TARNVALE_API int32_t NewBatchReadDelRecord(const char* RecordFmt, int32_t Control,
                                           int32_t* count, uint8_t* batch);
/* Removes every record (not recoverable); POS_Sequ numbering carries on. */
TARNVALE_API int32_t NewClearAllReadCard(void);
/* Marks the `count` oldest records not yet deleted as deleted (recoverable
 * with NewBatchReadDelRecord). A negative count gives 12. */
TARNVALE_API int32_t NewDelRecord(int32_t count);
/* Marks deleted every record not yet deleted whose Card_time lies before
 * iYear-iMonth-iDay 00:00:00 and writes how many to *DeleteCount. A date
 * that does not exist gives 12. */
TARNVALE_API int32_t DeleteRecrodBeforeDate(uint32_t handle, int32_t iYear, int32_t iMonth,
                                            int32_t iDay, int32_t* DeleteCount);

/* ---- Answered by the library alone ---- */
/* StrLine: fields separated by ',' or ';', each "key=value" (spaces and tabs
 * around keys and values ignored, fields without '=' skipped), read up to
 * TARNVALE_LINE_SIZE - 1 bytes. Keys compare without regard to ASCII case;
 * the first matching field wins. Writes its value (possibly empty) into
 * Value (TARNVALE_TEXT_SIZE bytes), cut to 1023 bytes and NUL-terminated,
 * and returns 1; when the key is missing or empty writes an empty text and
 * returns 0. Null pointers: returns 0, writes nothing. */
TARNVALE_API int32_t GetLineValue(const char* StrLine, const char* StrKey, char* Value);

#ifdef __cplusplus
}
#endif

#endif /* TARNVALE_H */
