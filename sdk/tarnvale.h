/* The terminals' device library, libtarnvale.so: C interface.
 *
 * Rules that hold for every function below:
 *
 * Status.  Every function returns a signed 32-bit status (except
 *   GetDevHandle, which returns the handle, SearchDev, which returns how
 *   many terminals it found, ConnectionPerThread, which returns 1, and
 *   DeleteNameList and StartUpLoad, which return 1 for success and 0
 *   otherwise). 0 is success; other values follow the result
 *   code numbering of the system:
 *     1 a frame failed its check        2 the channel failed while reading
 *     3 the channel failed while writing 5 the port cannot be opened
 *     6 no current connection, or a handle that is not the current one
 *     7 the terminal did not answer in time
 *     8 unexpected failure inside the library
 *     9 the terminal's reply could not be understood
 *    11 the terminal does not support the function
 *    12 an argument was refused before any traffic (a null pointer)
 *    13 UpgradeProgram was stopped by its callback
 *    15 the file UpgradeProgram or NewDownLoadFontLibrary is to send
 *       cannot be read, is empty or too large, or is not a firmware file
 *    16 connecting to the terminal failed
 *    23 the file UpgradeProgram or NewDownLoadFontLibrary is to send does
 *       not exist
 *   and any other value the terminal itself returns.
 *
 * Buffers.  The caller owns every buffer and pointer; the library never keeps
 *   a pointer after it returns and never allocates for the caller. There are
 *   no size arguments: each buffer has the size this header names beside the
 *   function (1024 bytes for a text buffer that names no size). A text
 *   written by the library is NUL-terminated single-byte text in the system
 *   ANSI code page and is cut to fit its buffer, the rest of which is
 *   zero-filled; a text read by the library is read up to its NUL or its
 *   buffer size, whichever comes first (a 32-byte Wi-Fi text without a NUL
 *   in its 32 bytes is refused with 12 instead, see SetClockWIFI). On a
 *   status other than 0 out-values are left as they were, except where a
 *   function says otherwise.
 *   - A char* buffer that the library both reads and rewrites (NewTestListCard,
 *     PrivateDeviceFunction) is read up to its NUL and receives the reply
 *     text in its place, in the same 1024 bytes.
 *   - const uint16_t* texts are NUL-terminated UTF-16 (at most 1023 units
 *     are sent).
 *   - Where a length argument stands beside a byte pointer (for example
 *     NewSetDisplayScreen, PrivateWriteMemory), exactly that many bytes are
 *     read; a length below 0 or above the buffer size named gives 12.
 *   - A char** or uint8_t** argument receives a pointer to bytes the library
 *     keeps for the calling thread, NUL-terminated, valid until the same
 *     function is called again on that thread or the thread ends; the caller
 *     must not free them. At most 1023 bytes.
 *   - Tables are little-endian byte images in the layouts their users define;
 *     the library carries them unchanged.
 *
 * Answered by the library alone.  The USB stick functions (UDiskToFile,
 *   UDiskCreateNameListFile, LineToNameList, UDiskWriteNameList,
 *   UDiskCloseFile) work on files, not on the current terminal. The
 *   active-upload service (StartUpLoad, SetUpLoadProc, StopUpLoad) is the
 *   library's own listener: see docs/device-protocol.md, "Active upload".
 *
 * Times.  8-byte floating-point day numbers: whole days since 30 December
 *   1899, the fraction being the time of day.
 *
 * Connection.  The library keeps one current connection per calling thread
 *   (see Threads); everything below speaks of the calling thread's own:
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
 *   - Each successful connect gives a new non-zero handle, unique across the
 *     process: no two threads are given the same handle, and a handle used
 *     on a thread whose current connection it does not name gives 6.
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
 *     SerialPath<n>, SearchAddress (see SearchDev), USBPaths, USBFolder and
 *     USBPrefix (see SearchUSBDevice).
 *   - With ITARNVALE_LOOPBACK_ONLY=1 in the environment every destination
 *     outside 127.0.0.0/8 and ::1 is refused (connect: 16); a search address
 *     outside them is replaced by 127.0.0.1 with the same port.
 *
 * Threads.  Every calling thread has its own current connection: its own
 *   block, channel, handle, request numbering, settings from System.ini,
 *   and the bytes kept for its char** and uint8_t** arguments. A connect,
 *   CloseDevice or failure on one thread never touches another thread's
 *   connection, and GetDeviceCP and GetDevHandle answer for the calling
 *   thread. No lock is shared between threads across any traffic: calls on
 *   different threads run at the same time, each waiting only for its own
 *   terminal. SearchDev and SearchUSBDevice use sockets and descriptors of
 *   their own and may run on several threads at once.
 *   - A thread starts with no current connection. When a thread ends, its
 *     connection is closed (the channel too) and its kept bytes are freed.
 *   - Two threads may be connected to the same terminal over TCP or UDP, each
 *     with its own channel. A serial line or USB device is one byte stream:
 *     only one thread at a time may hold a connection over it, and
 *     SearchUSBDevice must not ask a device another thread is connected
 *     over.
 *   - ConnectionPerThread answers 1 to say that these rules hold. A
 *     replacement library that does not export it keeps one current
 *     connection for the whole process and must be called by one thread at a
 *     time.
 *   - UpgradeProgram runs its progress callback on the calling thread with no
 *     lock held; see UpgradeProgram.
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
#define TARNVALE_STATIC_ASSERT static_assert
#else
#define TARNVALE_STATIC_ASSERT _Static_assert
#endif
TARNVALE_STATIC_ASSERT(sizeof(TConnParamRec) == 136, "TConnParamRec is 136 bytes");

/* Sizes of the caller's buffers. */
#define TARNVALE_TEXT_SIZE 1024
#define TARNVALE_FLASH_MEMORY_KIND 4
#define TARNVALE_FLASH_SECTOR_SIZE 4096
#define TARNVALE_FLASH_BLOCK_SIZE 256
#define TARNVALE_SEARCH_ENTRY_SIZE 227
#define TARNVALE_SEARCH_ENTRIES 256
#define TARNVALE_SEARCH_BUFFER_SIZE (TARNVALE_SEARCH_ENTRY_SIZE * TARNVALE_SEARCH_ENTRIES) /* 58112 */
#define TARNVALE_RING_TABLE_SIZE 660
#define TARNVALE_RECORD_SIZE 658                              /* one TICRecord */
#define TARNVALE_BATCH_SIZE (16 * TARNVALE_RECORD_SIZE)       /* 10528 */
#define TARNVALE_LINE_SIZE 65536 /* GetLineValue's line: read up to 65535 bytes */
#define TARNVALE_LONG_TEXT_SIZE 10240
#define TARNVALE_SERIAL_TEXT_SIZE 22
#define TARNVALE_WIFI_TEXT_SIZE 32
#define TARNVALE_WEEK_TABLE_SIZE 42        /* 7 entries of 6 bytes */
#define TARNVALE_DAY_TABLE_SIZE 704        /* 32 entries of 22 bytes */
#define TARNVALE_TIME_GROUP_TABLE_SIZE 640 /* 16 groups of 40 bytes */
#define TARNVALE_LINKAGE_TABLE_SIZE 96     /* 8 entries of 12 bytes */
#define TARNVALE_MULTI_CARD_TABLE_SIZE 160 /* 10 card numbers of 16 bytes */
#define TARNVALE_PERIOD_TABLE_SIZE 1184    /* 32 entries of 37 bytes */
#define TARNVALE_PASS_TIME_TABLE_SIZE 576  /* 16 entries of 36 bytes */
#define TARNVALE_BACKLIGHT_TABLE_SIZE 96   /* 8 entries of 12 bytes */
#define TARNVALE_DISPLAY_BLOCK_SIZE 1024   /* logo bitmaps and display setups */
#define TARNVALE_NAME_LIST_ENTRY_SIZE 356
#define TARNVALE_NAME_LIST_BATCH_SIZE (16 * TARNVALE_NAME_LIST_ENTRY_SIZE) /* 5696 */
#define TARNVALE_M1_FORMAT_SIZE 396
#define TARNVALE_PRICE_MENU_SIZE 40        /* 10 int32 prices */
#define TARNVALE_SPAN_PRICE_TABLE_SIZE 192 /* 12 entries of 16 bytes */
#define TARNVALE_ENTERPRISE_TABLE_SIZE 48  /* 4 entries of 12 bytes */
#define TARNVALE_CONSUME_SPAN_TABLE_SIZE 64
#define TARNVALE_DINNER_TABLE_SIZE 64
#define TARNVALE_PHOTO_CHUNK_SIZE 1024

#pragma pack(push, 1)
/* The M1 card format block: two values, the entry count n (at most 16) and
 * 16 entries of six values. */
typedef struct TM1CardFormat {
  int32_t Value1;
  int32_t Value2;
  int32_t Count;
  int32_t Entries[16][6];
} TM1CardFormat;
/* One name-list entry in the library's own 356-byte form. */
typedef struct TNameListRec {
  uint8_t bytes[TARNVALE_NAME_LIST_ENTRY_SIZE];
} TNameListRec;
#pragma pack(pop)
/* An application identifier: four values and two UTF-16 texts held by
 * reference (24 bytes where pointers are 4 bytes wide). Value[0] is the
 * record's number in the terminal's table of 8 (0..7). On the wire the
 * texts travel inline, the same on every platform (docs/device-protocol.md,
 * "Application identifiers"). */
typedef struct TAIDDataRec {
  int32_t Value[4];
  const uint16_t* Text1;
  const uint16_t* Text2;
} TAIDDataRec;
#define TARNVALE_AID_TABLE_SIZE (8 * sizeof(TAIDDataRec))
TARNVALE_STATIC_ASSERT(sizeof(TM1CardFormat) == TARNVALE_M1_FORMAT_SIZE, "M1 format block");
TARNVALE_STATIC_ASSERT(sizeof(TNameListRec) == TARNVALE_NAME_LIST_ENTRY_SIZE, "name-list entry");

/* Callbacks. UpgradeProgram reports (total, done) in bytes after each piece
 * of the image it sent, on the caller's thread, and goes on while the
 * callback returns non-zero. The active-upload service calls LoginProc with
 * the terminal number, its serial number (16 characters and a NUL), its
 * address text, its port and the address of the heartbeat value the library
 * reads after the call; StateProc with the terminal number, serial number,
 * state and record count; RecordProc with the terminal number, serial number,
 * a value of the library's, the number of valid records, the address of the
 * 16-record batch (10528 bytes) and another value of the library's. */
typedef int32_t (*TUpgradeProgress)(int32_t total, int32_t done);
typedef void (*TUploadLoginProc)(int32_t DevID, const char* Serial, const char* IP, int32_t Port,
                                 int32_t* Heartbeat);
typedef void (*TUploadStateProc)(int32_t DevID, const char* Serial, int32_t State,
                                 int32_t RecordCount);
typedef void (*TUploadRecordProc)(int32_t DevID, const char* Serial, int32_t Value3,
                                  int32_t RecordCount, const uint8_t* Records, int32_t Value6);

/* ---- Connection ---- */
TARNVALE_API int32_t ConnectDevice(TConnParamRec param);
TARNVALE_API int32_t ConnectNewDevice(TConnParamRec param);
/* Writes the current connection's 136-byte block to *param. */
TARNVALE_API int32_t GetDeviceCP(TConnParamRec* param);
/* The current connection's handle; 0 when there is none. */
TARNVALE_API uint32_t GetDevHandle(void);
/* Always 0. */
TARNVALE_API int32_t CloseDevice(void);
/* Answered by the library alone, without traffic: 1, meaning "every calling
 * thread has its own current connection; calls on different threads run at
 * once" (see Threads above). A server checks for this symbol with dlsym: a
 * replacement library that lacks it follows the one-connection-per-process
 * rule (one current connection shared by every thread) and must be called
 * by one thread at a time. */
TARNVALE_API int32_t ConnectionPerThread(void);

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
 * of System.ini, separated by commas), then every character device in the
 * folder of key USBFolder (default /dev) whose name begins with key USBPrefix
 * (default ttyACM), in name order, each path once; an answering terminal is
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
/* Collection, exactly once: up to 16 of the oldest new records. A batch handed
 * out stays the terminal's until the next call with isFirst 0, which
 * acknowledges it (the terminal marks its records read and never hands them
 * out again) before it hands out the next batch. isFirst 1 acknowledges
 * nothing: it hands the unacknowledged batch out again, or, when there is
 * none, the oldest new records. A caller that stores records calls with
 * isFirst 0 only once the batch before is stored, and with isFirst 1 when
 * it does not know whether the batch before was stored (after a restart or
 * a failed store). Other values give 12. */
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
/* ---- Clock settings and modes, network, identity and fonts ---- */
TARNVALE_API int32_t NewSetManagerCard(int32_t CardListNumber, int32_t Control,
                                       const char* ManagerCard, const char* PWD);
TARNVALE_API int32_t NewReadManagerCard(int32_t Seq, int32_t* Control, char* ManageCard);
TARNVALE_API int32_t NewReadDeviceScheduling(int32_t* SchedulingFlag, char* Scheduling);
TARNVALE_API int32_t NewSetDeviceScheduling(const char* Scheduling);
TARNVALE_API int32_t NewReadAllDeviceWorkMode(int32_t* WordMode, int32_t* RecordSave,
                                              int32_t* ExtraInter, int32_t* RingControl,
                                              int32_t* AttendMachine, int32_t* DoorMachine,
                                              int32_t* ConsumeMachine, int32_t* OperateControl);
TARNVALE_API int32_t NewSetAllDeviceWorkMode(int32_t WordMode, int32_t RecordSave,
                                             int32_t ExtraInter, int32_t RingControl,
                                             int32_t AttendMachine, int32_t DoorMachine,
                                             int32_t ConsumeMachine, int32_t OperateControl);
TARNVALE_API int32_t NewInitDeviceSetting(int32_t Setting);
TARNVALE_API int32_t NewControlDevice(int32_t ControlWord);
/* Takes no handle. The length of the card numbers the terminal returns. */
TARNVALE_API int32_t ReadDeviceCardLength(int32_t* CardLength);
/* Takes no handle. Sets the length ReadDeviceCardLength reads (the
 * terminal takes 1 to 20; 12 otherwise). A replacement library may lack
 * this function: the server then answers 11 for it and works on. */
TARNVALE_API int32_t NewSetDeviceCardLength(int32_t CardLength);
TARNVALE_API int32_t NewFixedUserParam(int32_t Param);
/* SerialNo: TARNVALE_SERIAL_TEXT_SIZE bytes. */
TARNVALE_API int32_t ReadClockSerialNo(uint32_t handle, char* SerialNo);
/* *PointGrid is set to the dot matrix text, kept by the library until the next NewReadWordBmp. */
TARNVALE_API int32_t NewReadWordBmp(const char* word, char** PointGrid);
TARNVALE_API int32_t NewWriteWordBmp(const char* word, const char* PointGrid);
TARNVALE_API int32_t NewReadWordParam(int32_t* WordlibraryType, int32_t* StartAddr,
                                      int32_t* EndAddr);
TARNVALE_API int32_t NewWriteWordParam(int32_t WordType, int32_t StartAddr);
TARNVALE_API int32_t NewWriteWordPage(int32_t PageAddr, int32_t SectAct, const char* WriteData);
/* Sends the file FileName (ANSI path; read whole first, at most 16 MiB) to
 * the terminal of the current connection as its font library. 23: no such
 * file; 15: a file that cannot be read, is empty or larger; 6: no current
 * connection (after the file was read); any status of the terminal. */
TARNVALE_API int32_t NewDownLoadFontLibrary(int32_t FontType, const char* FileName,
                                            int32_t Reserved);
TARNVALE_API int32_t NewGetClockModel(int32_t* Model, double* Version, int32_t* CLS,
                                      char* VersionText);
TARNVALE_API int32_t InsideNewReadCommBaudRate(int32_t PortIndex, int32_t* BaudRate);
TARNVALE_API int32_t InsideNewSetCommBaudRate(int32_t PortIndex, int32_t BaudRate);
TARNVALE_API int32_t InsideNewSetLanIP(int32_t AddrType, const char* LPAddr);
TARNVALE_API int32_t InsideNewReadLanIP(char* IPAddr, char* SubAddr, char* SubMask,
                                        int32_t* TCPPort, int32_t* UDPPort, int32_t* AutoIP,
                                        char* MacAddr);
TARNVALE_API int32_t InsideNewSetDeviceTypeString(const char* DeviceTypeString);
TARNVALE_API int32_t NewReadDeviceCustomMask(char* strMask);
TARNVALE_API int32_t NewSetDeviceCustomMask(const char* strMask);
TARNVALE_API int32_t NewReadRemoteIP(char* RemoteIP, int32_t* RemotePort, int32_t* RemoteType,
                                     char* RemoteParam, int32_t* Length);
TARNVALE_API int32_t NewSetRemoteIP(const char* RemoteIP, int32_t RemotePort, int32_t RemoteType,
                                    const char* RemoteParam, int32_t Length);
TARNVALE_API int32_t ReadRemoteIPEx(uint32_t handle, char* RemoteIP, int32_t* RemotePort,
                                    int32_t* RemoteType, int32_t* LanType, int32_t* WirelessType,
                                    char* RemoteParam, int32_t* Length);
TARNVALE_API int32_t SetRemoteIPEx(uint32_t handle, const char* RemoteIP, int32_t RemotePort,
                                   int32_t RemoteType, int32_t LanType, int32_t WirelessType,
                                   const char* RemoteParam, int32_t Length);
/* Takes no handle. */
TARNVALE_API int32_t ReadDeviceLanguage(int32_t* LanguageID);
/* Takes no handle. */
TARNVALE_API int32_t SetDeviceLanguage(int32_t LanguageID);
TARNVALE_API int32_t ChangeDeviceLanguage(uint32_t handle, int32_t ChsOrCht);
/* Takes no handle and reaches no terminal. Converts Source (read up to its
 * NUL, at most 1023 bytes) from code page SourceCodePage to DescCodePage
 * into Desc (TARNVALE_TEXT_SIZE bytes, zero-padded). Code pages by their
 * Windows numbers: 437, 866, 874, 932, 936, 949, 950, 1250 to 1258, 20127,
 * 28591, 54936, 65001 (UTF-8). A character the target cannot hold becomes
 * '?'; a longer text ends before the first character that does not fit
 * in 1023 bytes (a Source character cut at its 1023rd byte is dropped). 12
 * (Desc untouched): a null pointer, a code page not in the list, or a
 * Source that is not valid text in its code page. */
TARNVALE_API int32_t TransformCodePage(int32_t SourceCodePage, int32_t DescCodePage,
                                       const char* Source, char* Desc);
TARNVALE_API int32_t ReadEMAPKey(uint32_t handle, char* EMAPKey, int32_t* Length);
TARNVALE_API int32_t SetEMAPKey(uint32_t handle, const char* EMAPKey, int32_t Length);
/* *wID is read (the network asked for) and written back. wName: TARNVALE_WIFI_TEXT_SIZE bytes.
 * wPassword: TARNVALE_WIFI_TEXT_SIZE bytes. */
TARNVALE_API int32_t ReadClockWIFI(uint32_t handle, int32_t* wID, int32_t* wMode, char* wName,
                                   char* wPassword);
/* wName: TARNVALE_WIFI_TEXT_SIZE bytes. wPassword: TARNVALE_WIFI_TEXT_SIZE bytes. A text that
 * does not end within its 32 bytes (31 bytes of text at most) gives 12 without traffic. */
TARNVALE_API int32_t SetClockWIFI(uint32_t handle, int32_t wID, int32_t wMode, const char* wName,
                                  const char* wPassword);
/* *VoiceWord is set to a text kept by the library until the next ReadDeviceVoice. */
TARNVALE_API int32_t ReadDeviceVoice(uint32_t handle, int32_t VoiceNo, char** VoiceWord);
/* VoiceWord is UTF-16 text. */
TARNVALE_API int32_t SetDeviceVoice(uint32_t handle, int32_t VoiceNo, const uint16_t* VoiceWord);
TARNVALE_API int32_t ReadCenProvClockID(uint32_t handle, char* CenterClockID, char* ProvClockID);
/* Both texts are UTF-16. */
TARNVALE_API int32_t SetCenProvClockID(uint32_t handle, const uint16_t* CenterClockID,
                                       const uint16_t* ProvClockID);

/* ---- Doors ---- */
TARNVALE_API int32_t NewReadDoorParam(int32_t* DoorOpenTime, int32_t* DoorTimeOut);
TARNVALE_API int32_t NewSetDoorParam(int32_t DoorOpenTime, int32_t DoorTimeOut);
/* *DoorState is set to a text kept by the library until the next NewReadDoorState: one
 * character per door, door 1 first, '1' open and '0' closed. */
TARNVALE_API int32_t NewReadDoorState(char** DoorState);
/* DoorState: one character per door, door 1 first; '1' opens that door, '0' leaves it as it
 * is (docs/device-protocol.md, "Doors"). */
TARNVALE_API int32_t NewSetDoorOpen(const char* DoorState);
TARNVALE_API int32_t NewSetAlarm(int32_t Alarm);
/* Takes no handle. */
TARNVALE_API int32_t Setbuzz(int32_t Buzz);
TARNVALE_API int32_t NewReadDoorTimeParam(int32_t TimeKind, int32_t* TimeSecond);
TARNVALE_API int32_t NewSetDoorTimeParam(int32_t TimeKind, int32_t TimeSecond);
/* Weeks: TARNVALE_WEEK_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewReadWeekProperty(uint8_t* Weeks);
/* Weeks: TARNVALE_WEEK_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewSetWeekProperty(const uint8_t* Weeks);
/* Days: TARNVALE_DAY_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewReadDayProperty(int32_t* Count, uint8_t* Days);
/* Days: TARNVALE_DAY_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewSetDayProperty(int32_t Count, const uint8_t* Days);
/* TimeGroups: TARNVALE_TIME_GROUP_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewReadTimeGroup(int32_t* Count, uint8_t* TimeGroups);
/* TimeGroups: TARNVALE_TIME_GROUP_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewSetTimeGroup(int32_t Count, const uint8_t* TimeGroups);
TARNVALE_API int32_t NewReadAutoCorrectTime(int32_t* CorrectRound, int32_t* CorrectType,
                                            int32_t* CorrectSecond);
TARNVALE_API int32_t NewSetAutoCorrectTime(int32_t CorrectRound, int32_t CorrectType,
                                           int32_t CorrectSecond);
TARNVALE_API int32_t NewReadRecordWarning(int32_t* RecordWarning);
TARNVALE_API int32_t NewSetRecordWarning(int32_t RecordWarning);
TARNVALE_API int32_t ReadDoorPassword(uint32_t handle, int32_t PWDType, int32_t* Enabled,
                                      char* PWD);
TARNVALE_API int32_t NewSetDoorPassword(int32_t PWDType, int32_t Enabled, const char* PWD);
TARNVALE_API int32_t NewReadDoorControlParam(int32_t Door, int32_t* EnableEnter, int32_t* EnterMode,
                                             int32_t* EnableOutput, int32_t* OutputMode);
TARNVALE_API int32_t NewSetDoorControlParam(int32_t Door, int32_t EnableEnter, int32_t EnterMode,
                                            int32_t EnableOutput, int32_t OutputMode);
/* LinkageParams: TARNVALE_LINKAGE_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewReadDoorLinkageParam(int32_t LinkageIndex, int32_t* EventIndex,
                                             int32_t* DoorCount, uint8_t* LinkageParams);
/* LinkageParams: TARNVALE_LINKAGE_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewSetDoorLinkageParam(int32_t LinkageIndex, int32_t EventIndex,
                                            int32_t DoorCount, const uint8_t* LinkageParams);
/* Action 0 closes every door, 1 opens every door, 2 holds every door open. */
TARNVALE_API int32_t NewRealControlDoor(int32_t Action);
/* *State: bit n set while door n + 1 is open; bit 8 the alarm, bit 9 the buzzer. */
TARNVALE_API int32_t NewRealReadDoorState(uint32_t* State);
TARNVALE_API int32_t NewReadDoorReaderEnterType(int32_t ReaderIndex, int32_t* EnterType);
TARNVALE_API int32_t NewSetDoorReaderEnterType(int32_t ReaderIndex, int32_t EnterType);
TARNVALE_API int32_t NewReadCardCountOfOpenDoor(int32_t* CardCount);
TARNVALE_API int32_t NewSetCardCountOfOpenDoor(int32_t CardCount);
/* Cards: TARNVALE_MULTI_CARD_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewReadCardArrayOfOpenDoor(int32_t CardArrayIndex, int32_t* Flag,
                                                uint8_t* Cards);
/* Cards: TARNVALE_MULTI_CARD_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewSetCardArrayOfOpenDoor(int32_t CardArrayIndex, int32_t Flag,
                                               const uint8_t* Cards);
TARNVALE_API int32_t NewReadCardFormatDirectory(int32_t* DirectorySection);
TARNVALE_API int32_t NewSetCardFormatDirectory(int32_t DirectorySection);
TARNVALE_API int32_t NewReadBlackLightDisplayType(int32_t* DisplayType);
TARNVALE_API int32_t NewSetBlackLightDisplayType(int32_t DisplayType);
TARNVALE_API int32_t NewReadDoorOpenKind(int32_t* OpenType);
TARNVALE_API int32_t NewSetDoorOpenKind(int32_t OpenType);
/* TimePeriods: TARNVALE_PERIOD_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewReadTimePeriods(int32_t* Count, uint8_t* TimePeriods);
/* TimePeriods: TARNVALE_PERIOD_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewSetTimePeriods(int32_t Count, const uint8_t* TimePeriods);
/* TimePeriods: TARNVALE_PERIOD_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewReadStateTimeParamFor943(int32_t* Count, uint8_t* TimePeriods);
/* TimePeriods: TARNVALE_PERIOD_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewSetStateTimeParamFor943(int32_t Count, const uint8_t* TimePeriods);
/* TimePeriods: TARNVALE_PASS_TIME_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewReadPassTimeParamFor943(int32_t* Count, uint8_t* TimePeriods);
/* TimePeriods: TARNVALE_PASS_TIME_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewSetPassTimeParamFor943(int32_t Count, const uint8_t* TimePeriods);
/* TimePeriods: TARNVALE_PASS_TIME_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewReadHolidayParamFor943(int32_t* Count, uint8_t* TimePeriods);
/* TimePeriods: TARNVALE_PASS_TIME_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewSetHolidayParamFor943(int32_t Count, const uint8_t* TimePeriods);

/* ---- Displays ---- */
TARNVALE_API int32_t NewReadSchedulingDisplayString(int32_t* ControlWord, int32_t* Count,
                                                    char* DisplayString);
TARNVALE_API int32_t NewSetSchedulingDisplayString(int32_t ControlWord, int32_t Count,
                                                   const char* DisplayString);
/* *BmpDatalen receives how many of the bytes are the bitmap. BmpData:
 * TARNVALE_DISPLAY_BLOCK_SIZE bytes. */
TARNVALE_API int32_t NewReadDeviceLogoBmp(int32_t BmpID, uint8_t* BmpData, int32_t* BmpDatalen);
/* BmpData: BmpDatalen bytes; a length below 0 or above TARNVALE_DISPLAY_BLOCK_SIZE gives 12. */
TARNVALE_API int32_t NewSetDeviceLogoBmp(int32_t BmpID, const uint8_t* BmpData, int32_t BmpDatalen);
/* DisplayInfo: TARNVALE_DISPLAY_BLOCK_SIZE bytes. */
TARNVALE_API int32_t NewReadDisplaySetup(int32_t DisplayID, uint8_t* DisplayInfo,
                                         int32_t* DisplayInfoLen);
/* DisplayInfo: DisplayInfoLen bytes, as for NewSetDeviceLogoBmp. DisplayInfo:
 * TARNVALE_DISPLAY_BLOCK_SIZE bytes. */
TARNVALE_API int32_t NewSetDisplaySetup(int32_t DisplayID, const uint8_t* DisplayInfo,
                                        int32_t DisplayInfoLen);
/* DisplayInfo: DisplayInfoLen bytes (they may hold control bytes), at most TARNVALE_TEXT_SIZE. */
TARNVALE_API int32_t NewSetDisplayScreen(int32_t DisplayTime, const char* DisplayInfo,
                                         int32_t DisplayInfoLen);
TARNVALE_API int32_t NewSetDisplayScroll(int32_t DisplayTime, const char* DisplayInfo,
                                         int32_t DisplayInfoLen);
/* BackLightInfo: TARNVALE_BACKLIGHT_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewReadDisplayBackLight(int32_t* BackLightTime, uint8_t* BackLightInfo);
/* BackLightInfo: TARNVALE_BACKLIGHT_TABLE_SIZE bytes. */
TARNVALE_API int32_t NewSetDisplayBackLight(int32_t BackLightTime, const uint8_t* BackLightInfo);
TARNVALE_API int32_t NewReadTimeDisplayString(int32_t TimeType, char* TimeString);
TARNVALE_API int32_t NewSetTimeDisplayString(int32_t TimeType, const char* TimeString);
TARNVALE_API int32_t NewReadClockInResult(int32_t* DisplayStringCount, char* DisplayString);
TARNVALE_API int32_t NewSetClockInResult(const char* DisplayString);
TARNVALE_API int32_t NewSetClockMark(uint8_t Device_Mask, const char* Mask_String);
/* *Mask_String is set to a text kept by the library until the next NewReadClockMark. */
TARNVALE_API int32_t NewReadClockMark(uint8_t* Device_Mask, char** Mask_String);
TARNVALE_API int32_t NewReadCardResultType(int32_t* CardResultType, int32_t* CardResultParam);
TARNVALE_API int32_t NewSetCardResultType(int32_t CardResultType, int32_t CardResultParam);
TARNVALE_API int32_t NewReadDisplaySetupEx(int32_t ScreenID, char* ScreenInfo);
TARNVALE_API int32_t NewSetDisplaySetupEx(int32_t ScreenID, const char* ScreenInfo);
TARNVALE_API int32_t NewReadPowerONDislpyString(char* DisplayString);
TARNVALE_API int32_t NewSetPowerONDislpyString(const char* DisplayString);
TARNVALE_API int32_t NewReadDeviceLoginDisplayString(char* ConnectionString,
                                                     char* DisconnectionString);
TARNVALE_API int32_t NewSetDeviceLoginDisplayString(const char* ConnectionString,
                                                    const char* DisconnectionString);

/* ---- List cards and IC cards ---- */
TARNVALE_API int32_t NewReadListCardSaveFormat(int32_t* ListCardLen, char* ListCardFmt);
TARNVALE_API int32_t NewSetListCardSaveForamt(const char* ListCardFmt, int32_t ListCardFmtLen);
TARNVALE_API int32_t NewSetListCardMaxCount(int32_t* MaxCount);
TARNVALE_API int32_t NewReadListCardSaveParam(int32_t* ListCardLen, int32_t* StartAddr,
                                              int32_t* MaxCount, int32_t* WhiteCount,
                                              int32_t* BlackCardCount);
TARNVALE_API int32_t ReadListCardCount(uint32_t handle, int32_t* ListCardLen, int32_t* MaxCount,
                                       int32_t* AllowCount, int32_t* BlackCount);
TARNVALE_API int32_t NewTestListCard(const char* Card, char* TestResult, int32_t* ListCardCount,
                                     char* ListCardData);
TARNVALE_API int32_t NewSetAllowedCard(const char* ListCardFmt, const char* Card,
                                       const char* Emp_ID, const char* Emp_Name);
TARNVALE_API int32_t NewDeleteAllowedCard(const char* Card);
TARNVALE_API int32_t NewSetBlackCard(const char* ListCardFmt, const char* Card, const char* Emp_ID,
                                     const char* Emp_Name);
TARNVALE_API int32_t NewDeleteBlackCard(const char* Card);
TARNVALE_API int32_t NewSetAllowedCardEx(const char* ListCardFmt, int32_t WeekPass,
                                         const char* BeginPass, const char* EndPass,
                                         const char* Card, const char* Emp_ID,
                                         const char* Emp_Name);
/* The three lists: TARNVALE_LONG_TEXT_SIZE bytes each. CardList: TARNVALE_LONG_TEXT_SIZE
 * bytes. EmpIDList: TARNVALE_LONG_TEXT_SIZE bytes. EmpNameList: TARNVALE_LONG_TEXT_SIZE bytes. */
TARNVALE_API int32_t NewDownLoadCardList(const char* ListCardFmt, int32_t CardType,
                                         int32_t WeekTime, const char* BeginTime,
                                         const char* EndTime, const char* CardList,
                                         const char* EmpIDList, const char* EmpNameList);
TARNVALE_API int32_t NewDeleteAllAllowedCard(void);
TARNVALE_API int32_t NewDeleteAllBlackCard(void);
TARNVALE_API int32_t NewDeleteAllCard(void);
TARNVALE_API int32_t NewDeleteAllCardByEmpID(const char* Card);
TARNVALE_API int32_t NewReadBlockParam(int32_t* BaseInfoBlockNo, int32_t* ConsumeBlockNo,
                                       int32_t* PunchCardBlockNo);
/* The three values are passed by address; the library reads them and writes back what the
 * terminal kept. */
TARNVALE_API int32_t NewSetBlockParam(int32_t* BaseInfoBlockNo, int32_t* ConsumeBlockNo,
                                      int32_t* PunchCardBlockNo);
TARNVALE_API int32_t NewControlICCard(int32_t ControlWord, int32_t Block, const char* dataPWD);
TARNVALE_API int32_t NewWriteICCardPassWord(int32_t PWDType, const char* OldPWD,
                                            const char* NewPWD);
TARNVALE_API int32_t NewReadMFCardPasswordSelect(int32_t* Select);
TARNVALE_API int32_t NewSetMFCardPassWordSelect(int32_t Select);
TARNVALE_API int32_t ReadCheckCardParam(uint32_t handle, int32_t* M1Param, int32_t* CPUParam,
                                        int32_t* Param3, int32_t* Param4);
TARNVALE_API int32_t SetCheckCardParam(uint32_t handle, int32_t M1Param, int32_t CPUParam,
                                       int32_t Param3, int32_t Param4);
/* Format: TARNVALE_M1_FORMAT_SIZE bytes. */
TARNVALE_API int32_t ReadM1CardFormatParam(uint32_t handle, int32_t AIndex, TM1CardFormat* Format);
/* FormatLen is the size of the block, 396. */
TARNVALE_API int32_t SetM1CardFormatParam(uint32_t handle, int32_t AIndex, TM1CardFormat Format,
                                          int32_t FormatLen);
TARNVALE_API int32_t WriteRFIDCardPassword(uint32_t handle, int32_t AIndex, const char* APassword,
                                           int32_t Length);
TARNVALE_API int32_t ReadCPUTransactionFileInfo(uint32_t handle, int32_t* EnabledBit, int32_t* FID,
                                                char* AID, int32_t* AIDLen);
TARNVALE_API int32_t SetCPUTransactionFileInfo(uint32_t handle, int32_t EnabledBit, int32_t FID,
                                               const char* AID, int32_t AIDLen);
TARNVALE_API int32_t ReadAuthorMode(uint32_t handle, int32_t* AuthorMode);
TARNVALE_API int32_t SetAuthorMode(uint32_t handle, int32_t AuthorMode);

/* ---- Test and production functions ---- */
TARNVALE_API int32_t PrivateReadDeviceSerial(int32_t* Addr, uint64_t* Serial);
TARNVALE_API int32_t PrivateSetDeviceSerial(int32_t Addr, uint64_t Serial);
/* The four texts are set to texts kept by the library until the next PrivateReadLanIPAndMac. */
TARNVALE_API int32_t PrivateReadLanIPAndMac(char** IPAddr, char** SubNet, char** MaskAddr,
                                            int32_t* TCPPort, int32_t* UDPPort, int32_t* AutoIP,
                                            char** MacAddr);
TARNVALE_API int32_t PrivateSetLanIPAndMac(const char* IPAddr, const char* SubNet,
                                           const char* MaskAddr, int32_t TCPPort, int32_t UDPPort,
                                           int32_t AutoIP, const char* MacAddr);
TARNVALE_API int32_t PrivateReadDeviceTypeAndEdition(char* DeviceType, char* SoftVersion,
                                                     char* VersionString);
TARNVALE_API int32_t PrivateSetDeviceTypeAndEdition(const char* DeviceType, const char* SoftVersion,
                                                    const char* VersionString);
/* *WordCount: the bytes wanted on entry, the bytes read on return. *WordData is set to those
 * bytes, kept by the library until the next PrivateReadMemory (at most TARNVALE_TEXT_SIZE -
 * 1). Flash (MemoryType 4): at most TARNVALE_FLASH_BLOCK_SIZE bytes a call, fewer at the
 * end of the flash; *CheckCount is the 8-bit sum of the bytes. */
TARNVALE_API int32_t PrivateReadMemory(int32_t MemoryType, int32_t MemoryAddr, int32_t* WordCount,
                                       uint8_t** WordData, uint8_t* CheckCount);
TARNVALE_API int32_t PrivateReadSystemInfo(int32_t* KeyNo);
/* WordAct 1 erases the sector at MemoryAddr, 0 writes WordCount bytes (at most
 * TARNVALE_TEXT_SIZE) from WordData. Flash (MemoryType 4): sectors of
 * TARNVALE_FLASH_SECTOR_SIZE bytes, erased to 0xFF (MemoryAddr must start a sector; WordCount
 * and WordData are not used); a write is at most TARNVALE_FLASH_BLOCK_SIZE bytes and can only
 * clear bits (each byte becomes old AND new), so a write over bytes not erased reads back
 * otherwise. 25: the erase failed, 26: the write failed, 12: an address outside the flash. */
TARNVALE_API int32_t PrivateWriteMemory(int32_t MemoryType, int32_t MemoryAddr, int32_t WordAct,
                                        int32_t WordCount, const uint8_t* WordData);
TARNVALE_API int32_t PrivateFlushCard(int32_t CardDataType, const char* CardData,
                                      int32_t CardDataLen);
TARNVALE_API int32_t PrivateDeviceFunction(int32_t DeviceAct, int32_t* ActResult, char* DataResult,
                                           int32_t* DataResultLen);
TARNVALE_API int32_t PrivateWatchDog(int32_t Act);
TARNVALE_API int32_t PrivateUpgrade(int32_t* UpgradeResult);
TARNVALE_API int32_t PrivateAutoUpgrade(void);
TARNVALE_API int32_t PrivateNormalWork(void);
TARNVALE_API int32_t InsideNewReadLcdTypeAndMode(int32_t* TypeAndMode);
TARNVALE_API int32_t InsideNewSetLcdTypeAndMode(int32_t TypeAndMode);
TARNVALE_API int32_t InsideNewReadCOMInfo(int32_t COMIndex, int32_t* Info);
TARNVALE_API int32_t InsideNewSetCOMInfo(int32_t COMIndex, int32_t Info);
TARNVALE_API int32_t InsideNewReadCOMOuterModule(int32_t COMIndex, int32_t* Info);
TARNVALE_API int32_t InsideNewSetCOMOuterModule(int32_t COMIndex, int32_t Info);

/* ---- Meal and consumption ---- */
TARNVALE_API int32_t ReadConsumeFixPrice(uint32_t handle, int32_t* FixPrice);
TARNVALE_API int32_t SetConsumeFixPrice(uint32_t handle, int32_t FixPrice);
/* Prices: TARNVALE_PRICE_MENU_SIZE bytes. */
TARNVALE_API int32_t ReadPriceOfmenu(uint32_t handle, int32_t* Prices);
/* Prices: TARNVALE_PRICE_MENU_SIZE bytes. */
TARNVALE_API int32_t SetPriceOfmenu(uint32_t handle, const int32_t* Prices);
/* SpanTable: TARNVALE_SPAN_PRICE_TABLE_SIZE bytes. */
TARNVALE_API int32_t ReadSpanTimeofPrice(uint32_t handle, uint8_t* SpanTable,
                                         int32_t* CountSpanTime);
/* SpanTable: TARNVALE_SPAN_PRICE_TABLE_SIZE bytes. */
TARNVALE_API int32_t SetSpanTimeofPrice(uint32_t handle, const uint8_t* SpanTable,
                                        int32_t CountSpanTime);
/* Table: TARNVALE_ENTERPRISE_TABLE_SIZE bytes. */
TARNVALE_API int32_t ReadEnterpriseClockId(uint32_t handle, uint8_t* Table);
/* Table: TARNVALE_ENTERPRISE_TABLE_SIZE bytes. */
TARNVALE_API int32_t SetEnterpriseClockId(uint32_t handle, const uint8_t* Table);
/* AIDData: 8 records (TARNVALE_AID_TABLE_SIZE bytes), record i the
 * terminal's record i. On 0 each record's Text1 and Text2 point to
 * NUL-terminated UTF-16 texts (at most 1023 units) the library keeps for the
 * calling thread, valid until ReadClockAIDData is called again on that
 * thread or the thread ends; the caller must not free them. */
TARNVALE_API int32_t ReadClockAIDData(uint32_t handle, TAIDDataRec* AIDData);
/* One record: the terminal keeps it as its record Value[0] (0..7, else the
 * terminal answers 12). A null Text1 or Text2 is an empty text; a text is
 * read up to its NUL, at most 1023 units. */
TARNVALE_API int32_t SetClockAIDData(uint32_t handle, TAIDDataRec AIDData);
TARNVALE_API int32_t ReadClockKeyAuth(uint32_t handle, int32_t* KeyType);
TARNVALE_API int32_t SetClockKeyAuth(uint32_t handle, int32_t KeyType);
/* SpanTable: TARNVALE_CONSUME_SPAN_TABLE_SIZE bytes. */
TARNVALE_API int32_t ReadConsumeTimeSpan(uint32_t handle, uint8_t* SpanTable);
TARNVALE_API int32_t SetConsumeTimeSpan(uint32_t handle, int32_t TimeIndex, int32_t BeginTime,
                                        int32_t BeginSec, int32_t EndTime, int32_t EndSec);
TARNVALE_API int32_t ReadDayConsumeTimes(uint32_t handle, int32_t* Times);
TARNVALE_API int32_t SetDayConsumeTimes(uint32_t handle, int32_t Times);
TARNVALE_API int32_t ReadperConsumelimit(uint32_t handle, int32_t* Price);
TARNVALE_API int32_t SetperConsumelimit(uint32_t handle, int32_t Price);
TARNVALE_API int32_t ReadDayConsumelimit(uint32_t handle, int32_t* DayPermit);
TARNVALE_API int32_t SetDayConsumelimit(uint32_t handle, int32_t DayPermit);
TARNVALE_API int32_t GetWorkModelSta(uint32_t handle, int32_t* Model, int32_t* Sta);
TARNVALE_API int32_t SetWorkModelSta(uint32_t handle, int32_t Model, int32_t Sta);
TARNVALE_API int32_t GetCurrentWorkModelSta(uint32_t handle, int32_t* Model, int32_t* Sta);
TARNVALE_API int32_t GetConsumetimeParam(uint32_t handle, int32_t* CurModel, int32_t* CurAllow);
TARNVALE_API int32_t SetConsumetimeParam(uint32_t handle, int32_t CurModel, int32_t CurAllow);
TARNVALE_API int32_t ReadCardContrParam(uint32_t handle, int32_t CardType, int32_t* Succ,
                                        int32_t* SuportBmp, int32_t* Prit, int32_t* CardSta,
                                        int32_t* ConsumeEncrpy, int32_t* MallowEncrpy,
                                        int32_t* ThreepEncrpy);
TARNVALE_API int32_t SetCardContrParam(uint32_t handle, int32_t CardType, int32_t SuportBmp,
                                       int32_t Prit, int32_t CardSta, int32_t ConsumeEncrpy,
                                       int32_t MallowEncrpy, int32_t ThreepEncrpy);
TARNVALE_API int32_t ReadSoundSet(uint32_t handle, int32_t* ErrSound, int32_t* WarmSound,
                                  int32_t* KeySound);
TARNVALE_API int32_t SetSoundSet(uint32_t handle, int32_t ErrSound, int32_t WarmSound,
                                 int32_t KeySound);
TARNVALE_API int32_t ReadRealTimeCardType(uint32_t handle, int32_t* CardCodeType);
TARNVALE_API int32_t SetRealTimeCardType(uint32_t handle, int32_t CardCodeType);
/* Periods: TARNVALE_PERIOD_TABLE_SIZE bytes. */
TARNVALE_API int32_t ReadTimePeriods(uint32_t handle, int32_t* Count, uint8_t* Periods);
/* Periods: TARNVALE_PERIOD_TABLE_SIZE bytes. */
TARNVALE_API int32_t SetTimePeriods(uint32_t handle, int32_t Count, const uint8_t* Periods);
/* Data: TARNVALE_LONG_TEXT_SIZE bytes. */
TARNVALE_API int32_t SetConsumeStrategy(uint32_t handle, const char* Data, int32_t* iResult,
                                        int32_t* iCount);
/* StrategyData: TARNVALE_LONG_TEXT_SIZE bytes. */
TARNVALE_API int32_t ReadConsumeStrategy(uint32_t handle, int32_t BeginCustom, int32_t StartIndex,
                                         int32_t EndCustom, int32_t* StrategyCount,
                                         int32_t* LastCustom, char* StrategyData);
/* The canteen's manager cards, numbered 1 to 4 (kept apart from those of
 * NewSetManagerCard). CanteenCard: TARNVALE_TEXT_SIZE bytes of card data
 * (the first four are the card number, the rest zero). */
TARNVALE_API int32_t ReadManagerCardEx(uint32_t handle, int32_t CardListNumber, int32_t* Control,
                                       uint8_t* CanteenCard);
/* Both texts are UTF-16: the card number as up to 8 hexadecimal digits (an
 * even count; 12 otherwise) and its password. */
TARNVALE_API int32_t SetManagerCardEx(uint32_t handle, int32_t CardNo, int32_t Control,
                                      const uint16_t* CanteenCard, const uint16_t* CanteenCardPwd);
TARNVALE_API int32_t ReadRecordReturnFormat(uint32_t handle, int32_t* Len, char* Fmt);
TARNVALE_API int32_t SetRecordReturnFormat(uint32_t handle, int32_t Len, const char* Fmt);
TARNVALE_API int32_t ReadListCardSaveFormat(uint32_t handle, int32_t* Len, uint8_t* Fmt);
/* Fmt: Len bytes, at most TARNVALE_TEXT_SIZE. */
TARNVALE_API int32_t SetListCardSaveForamt(uint32_t handle, const uint8_t* Fmt, int32_t Len);
TARNVALE_API int32_t ReadRecordSaveFormat(uint32_t handle, int32_t* Len, char* Fmt);
TARNVALE_API int32_t SetRecordSaveFormat(uint32_t handle, const char* Fmt, int32_t Len);
/* DinnerTable: TARNVALE_DINNER_TABLE_SIZE bytes. */
TARNVALE_API int32_t ReadDinnerParam(uint32_t handle, uint8_t* DinnerTable);
/* DinnerTable: TARNVALE_DINNER_TABLE_SIZE bytes. */
TARNVALE_API int32_t SetDinnerParam(uint32_t handle, const uint8_t* DinnerTable);
TARNVALE_API int32_t ReadReserveMode(uint32_t handle, int32_t* ReserveMode, int32_t* ValidateDay,
                                     int32_t* ValidateDinner, int32_t* ConsumeMode);
TARNVALE_API int32_t WriteReserveMode(uint32_t handle, int32_t ReserveMode, int32_t ValidateDay,
                                      int32_t ValidateDinner, int32_t ConsumeMode);
TARNVALE_API int32_t ReadVerifyMode(uint32_t handle, int32_t* VerifyMode, int32_t* VerifyDinner,
                                    int32_t* DeductMode);
TARNVALE_API int32_t WriteVerifyMode(uint32_t handle, int32_t VerifyMode, int32_t VerifyDinner,
                                     int32_t DeductMode);
/* Both texts are UTF-16. */
TARNVALE_API int32_t SetCPUCardKeySeed(uint32_t handle, const uint16_t* Key,
                                       const uint16_t* RandomKey);
/* AuthorCode is UTF-16. */
TARNVALE_API int32_t setStaticAuthor(uint32_t handle, int32_t SetIndex, int32_t CodeLen,
                                     const uint16_t* AuthorCode);

/* ---- Photos ---- */
TARNVALE_API int32_t ReadPhotoStorageInfo(uint32_t handle, int32_t* RecordMax,
                                          int32_t* RecordStorage, int32_t* StorageLastIndex,
                                          int32_t* PhotoType);
TARNVALE_API int32_t ReadPhotoInfo(uint32_t handle, int32_t PhotoIndex, uint32_t* PhotoSize);
TARNVALE_API int32_t ReadPhotoType(uint32_t handle, int32_t* PhotoType);
TARNVALE_API int32_t SetPhotoType(uint32_t handle, int32_t PhotoType);
/* Chunk: TARNVALE_PHOTO_CHUNK_SIZE bytes; the first Count (at most 512) are photo bytes. */
TARNVALE_API int32_t ReadPhotoData(uint32_t handle, int32_t PhotoIndex, int32_t Offset,
                                   int32_t Count, uint8_t* Chunk);

/* ---- USB stick files ----
 * Answered by the library alone; docs/device-protocol.md, "USB-stick files",
 * gives the file formats. Paths are the caller's, used as given. */
/* The terminal's record file UDiskFileName (23 when it cannot be read, 9 when
 * it is no record file) as a text file OutFileName, one record a line,
 * replaced whole (3 when it cannot be written). */
TARNVALE_API int32_t UDiskToFile(const char* UDiskFileName, const char* OutFileName);
/* Starts the name-list file NL<DevSerial>.TXT in folder Disk (23 when Disk is
 * no folder; 12 for a negative serial or a text with a line break; 14 while
 * another is being written). It appears under its name at UDiskCloseFile. */
TARNVALE_API int32_t UDiskCreateNameListFile(int64_t DevSerial, const char* DeviceType,
                                             int32_t Devid, int32_t NameListLen,
                                             const char* NameListFmt, int32_t NameListCtrl,
                                             const char* Disk);
/* One line of the name-list text form into the 356-byte entry, which is
 * zeroed first and stays zero on failure (24: bad card number, 12: any other
 * field). NameList: TARNVALE_NAME_LIST_ENTRY_SIZE bytes. */
TARNVALE_API int32_t LineToNameList(const char* Line, TNameListRec* NameList);
/* Adds the entry to the file being written (14 when none is; 12 for an
 * entry without card number or with a text no line can carry). */
TARNVALE_API int32_t UDiskWriteNameList(TNameListRec NameList);
/* Ends the file and gives it its name (14 when none is being written, 3
 * when it cannot be written; the file is then dropped). */
TARNVALE_API int32_t UDiskCloseFile(void);

/* ---- Name lists ---- */
TARNVALE_API int32_t NewReadNameListFormatEx(int32_t* NameListLen, char* NameListFormat);
TARNVALE_API int32_t NewSetNameListFormatEx(const char* NameListFormat);
/* *Count: entries wanted on entry (at most 16), entries written on return. Entries:
 * TARNVALE_NAME_LIST_BATCH_SIZE bytes. */
TARNVALE_API int32_t NewReadDeviceListCard(const char* ListCardFmt, int32_t FromPos, int32_t* Count,
                                           uint8_t* Entries);
/* Entries: TARNVALE_NAME_LIST_BATCH_SIZE bytes. */
TARNVALE_API int32_t NewDownLoadNameList(int32_t Count, const uint8_t* Entries);
/* The seven lists: TARNVALE_LONG_TEXT_SIZE bytes each. CardList: TARNVALE_LONG_TEXT_SIZE
 * bytes. EmpNoList: TARNVALE_LONG_TEXT_SIZE bytes. EmpNameList: TARNVALE_LONG_TEXT_SIZE bytes.
 * CustomList1: TARNVALE_LONG_TEXT_SIZE bytes. CustomList2: TARNVALE_LONG_TEXT_SIZE bytes.
 * CustomList3: TARNVALE_LONG_TEXT_SIZE bytes. CustomList4: TARNVALE_LONG_TEXT_SIZE bytes. */
TARNVALE_API int32_t NewDownLoadCardListOfCustom(const char* ListCardFmt, int32_t ListType,
                                                 int32_t Week, const char* BeginTime,
                                                 const char* EndTime, const char* CardList,
                                                 const char* EmpNoList, const char* EmpNameList,
                                                 const char* CustomList1, const char* CustomList2,
                                                 const char* CustomList3, const char* CustomList4);
/* NameLists: TARNVALE_LONG_TEXT_SIZE bytes. */
TARNVALE_API int32_t DownLoadNameListByString(uint32_t handle, int32_t NameListCount,
                                              const char* NameLists);
/* NameListString: TARNVALE_LONG_TEXT_SIZE bytes. */
TARNVALE_API int32_t ReadDeviceNameListByString(uint32_t handle, int32_t FromPos,
                                                int32_t* NameListCount, char* NameListString);
/* Returns 1 when the terminal deleted, 0 otherwise. */
TARNVALE_API int32_t DeleteNameList(uint32_t handle, int32_t ListType, int32_t DeleteAll,
                                    const char* CardNo);
TARNVALE_API int32_t ReadDeviceNameListCount(uint32_t handle, int32_t* NameListLen,
                                             int32_t* MaxTotal, int32_t* White, int32_t* Black,
                                             int32_t* Remain, int32_t* Charge);

/* ---- Active upload ---- */
/* Asks the terminal of the current connection, sending it `param`; writes a 227-byte device
 * entry (the model code at bytes 12..15) to `entry`. entry: TARNVALE_SEARCH_ENTRY_SIZE bytes. */
TARNVALE_API int32_t CheckDeviceType(TConnParamRec param, uint8_t* entry);
/* Listens for pushing terminals on TCP port ListPort (docs/device-protocol.md,
 * "Active upload"); a service already listening is stopped first. Returns 1
 * when the listening started, 0 when it cannot (a port in use, outside
 * 1..65535). The callbacks run on the service's one thread, one at a time;
 * a terminal's message is answered only after its callback has returned, so
 * a batch of records is acknowledged to the terminal only after RecordProc
 * returned (and not when the listening is being stopped meanwhile). */
TARNVALE_API int32_t StartUpLoad(int32_t ListPort);
/* Registers the three callbacks (null withdraws one); returns 0. Register
 * them before StartUpLoad so no terminal's message finds none. */
TARNVALE_API int32_t SetUpLoadProc(TUploadLoginProc LoginProc, TUploadStateProc StateProc,
                                   TUploadRecordProc RecordProc);
/* Stops the listening and closes every terminal's connection, waiting for a
 * callback in progress; returns 0. Called from inside a callback, the
 * service stops when that callback returns and the message it was called
 * for is not answered (a batch of records is not acknowledged, so the
 * terminal keeps it); that call never waits, even while a StopUpLoad on
 * another thread waits for the callback. */
TARNVALE_API int32_t StopUpLoad(void);

/* ---- Maintenance tools ---- */
TARNVALE_API int32_t ReadDeviceID(uint32_t handle, int32_t* DevID);
/* Loads the firmware file FileName (ANSI path) into the terminal that param
 * names, connecting to it as ConnectDevice does (it stays the calling
 * thread's current connection). Progress may be null. 0: installed; 23: no
 * such file; 15: not a firmware file; 13: the callback stopped it (the old
 * firmware stays); 18: the terminal found the image damaged (the old
 * firmware stays); 22: the firmware is for another model.
 * Progress runs on the calling thread between the pieces, with no lock held.
 * It may call the library: its calls use the same thread's connection, the
 * one the upgrade is using. A ConnectDevice for another terminal, a
 * ConnectNewDevice or a CloseDevice made from inside the callback replaces
 * or closes that connection, and the upgrade then ends with 6 (a
 * ConnectDevice for the same terminal reuses the connection and the upgrade
 * goes on). Calls on other threads, connects included, do not affect it. */
TARNVALE_API int32_t UpgradeProgram(TConnParamRec param, const char* FileName,
                                    TUpgradeProgress Progress);

#ifdef __cplusplus
}
#endif

#endif /* TARNVALE_H */
