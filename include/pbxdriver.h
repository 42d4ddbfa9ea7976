/*
 * pbxdriver.h - the one header a host author needs.
 *
 * The driver module (pbxdriver.dll on Windows, libpbxdriver.so elsewhere)
 * exports a single function, Run. The host fills a DriverContext with its
 * callbacks and settings and calls Run on a thread of its own; Run blocks
 * until the work ends and always returns 0.
 *
 * The record layouts below are an interface between programs compiled apart.
 * On 32-bit x86 every offset is fixed and checked at compile time at the end
 * of this file. On a 64-bit build the same declarations hold: pointers widen
 * to 8 bytes, every host-owned gap keeps its byte count, and the compiler's
 * natural alignment applies otherwise.
 *
 * Calling conventions
 *   - Run is cdecl: the caller removes its one argument.
 *   - Every callback is __stdcall on 32-bit Windows (the callee removes its
 *     arguments) and the platform's default convention elsewhere. Declare
 *     your callbacks with PBX_CALLBACK so the compiler checks this for you.
 *   - Every callback receives the context's `host` value first and must
 *     take exactly the arguments shown in its typedef.
 *
 * Texts are single-byte, NUL-terminated, Windows-1250. Every pointer the
 * driver hands to a callback is valid only for the duration of that call.
 *
 * This header is valid C (C11) and C++.
 */
#ifndef PBXDRIVER_H
#define PBXDRIVER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define PBX_CALLBACK __stdcall
#define PBX_ENTRY __cdecl
#else
#define PBX_CALLBACK
#define PBX_ENTRY
#endif

#if defined(PBX_BUILDING_DRIVER)
#if defined(_WIN32)
#define PBX_EXPORT __declspec(dllexport)
#else
#define PBX_EXPORT __attribute__((visibility("default")))
#endif
#else
#if defined(_WIN32)
#define PBX_EXPORT __declspec(dllimport)
#else
#define PBX_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Values
 * --------------------------------------------------------------------- */

#pragma pack(push, 4)

/* A local date and time as an OLE Automation date: days since midnight of
 * 30 December 1899, the fraction being the time of day. status is 0 for a
 * valid value and nonzero for an invalid one. 12 bytes, 4-byte aligned on
 * every target. */
typedef struct Timestamp {
  double value;
  int32_t status;
} Timestamp;

/* A duration in days (fractions allowed, negative allowed). status 0 means
 * valid. Same layout as Timestamp. */
typedef struct TimeSpan {
  double value;
  int32_t status;
} TimeSpan;

#pragma pack(pop)

/* A text owned on the process heap.
 *
 * THE STRING RULE. `text` always points to a NUL-terminated text whose
 * storage was taken from the process heap: HeapAlloc/HeapFree on
 * GetProcessHeap() on Windows, malloc/free of the C library elsewhere. A
 * fresh string owns a one-byte empty text; there is no shared static empty
 * text. Because of this, the host may assign a string the driver created and
 * the driver may release a string the host assigned. Use the helpers below
 * (or the same allocator) and never point `text` at a literal or a stack
 * buffer. */
typedef struct HostString {
  char *text;
} HostString;

static inline void *HostStringAllocate(size_t size) {
#if defined(_WIN32)
  return HeapAlloc(GetProcessHeap(), 0, size);
#else
  return malloc(size);
#endif
}

static inline void HostStringFree(void *block) {
  if (block == NULL) return;
#if defined(_WIN32)
  HeapFree(GetProcessHeap(), 0, block);
#else
  free(block);
#endif
}

/* Makes `s` own an empty text. Returns 0 on success, -1 when the heap is
 * exhausted (then s->text is NULL, which the driver reads as empty). */
static inline int HostStringMake(HostString *s) {
  s->text = (char *)HostStringAllocate(1);
  if (s->text == NULL) return -1;
  s->text[0] = '\0';
  return 0;
}

/* Replaces the text of `s` by a copy of the first `length` bytes of `text`.
 * The old storage is released only after the new one was taken, so on
 * failure (-1) `s` keeps its old text. */
static inline int HostStringAssignBytes(HostString *s, const char *text, size_t length) {
  char *copy = (char *)HostStringAllocate(length + 1);
  if (copy == NULL) return -1;
  if (length > 0) memcpy(copy, text, length);
  copy[length] = '\0';
  HostStringFree(s->text);
  s->text = copy;
  return 0;
}

/* Replaces the text of `s` by a copy of the NUL-terminated `text`. */
static inline int HostStringAssign(HostString *s, const char *text) {
  return HostStringAssignBytes(s, text, strlen(text));
}

/* Releases the storage of `s`; s->text is NULL afterwards. */
static inline void HostStringRelease(HostString *s) {
  HostStringFree(s->text);
  s->text = NULL;
}

/* ------------------------------------------------------------------------
 * The request record (command mode)
 * --------------------------------------------------------------------- */

/* One permit/bar request. The driver owns one for the whole command loop,
 * creates its six strings empty and releases them at the end; the host fills
 * it in FetchRequest. Bytes named host* or reserved* belong to the host. */
typedef struct CommandRequest {
  int32_t active;              /* nonzero: a delivered request */
  uint8_t reserved04[4];
  HostString code;             /* "66" permit, "67" bar */
  HostString directoryNumber;
  HostString hostText1;
  uint8_t reserved14[8];
  HostString category;
  HostString hostText2;
  uint8_t reserved24[24];      /* zeroed by the driver at creation */
  int32_t attempts;            /* failed attempts so far */
  int32_t hostValue;
  Timestamp lastSent;          /* set by the driver */
  uint8_t reserved50[4];
  HostString hostText3;
} CommandRequest;

/* Result codes the driver attaches with SetRequestResult. */
#define PBX_RESULT_GIVEN_UP "0001"
#define PBX_RESULT_UNKNOWN_CODE "0003"

/* ------------------------------------------------------------------------
 * Callbacks
 * --------------------------------------------------------------------- */

/* Store the sign-on text (at most `capacity` = 255 characters and a NUL) in
 * the 256-byte `buffer`; an empty text means none. */
typedef void(PBX_CALLBACK *GetSignOnTextFn)(void *host, char *buffer, int capacity);
/* 0: a request was delivered into `request`; negative: none waiting;
 * positive: end the command loop. */
typedef int(PBX_CALLBACK *FetchRequestFn)(void *host, CommandRequest *request);
/* Take the request back into the queue with request->attempts. */
typedef void(PBX_CALLBACK *RequeueRequestFn)(void *host, CommandRequest *request);
/* The driver is done with the request. */
typedef void(PBX_CALLBACK *FinishRequestFn)(void *host, CommandRequest *request);
/* Attach a four-character result code; FinishRequest follows. */
typedef void(PBX_CALLBACK *SetRequestResultFn)(void *host, const char *resultCode,
                                                CommandRequest *request);
/* Read one byte from the exchange into *byte. Results: see PBX_READ_*; any
 * other nonzero value is a failed read. Wait at most the host's own read
 * time-out. */
typedef int(PBX_CALLBACK *ReadByteFn)(void *host, unsigned char *byte);
/* Send `length` (at least 1) bytes to the exchange, in order. */
typedef void(PBX_CALLBACK *WriteBytesFn)(void *host, const unsigned char *bytes, int length);
/* Nonzero: the host wants Run to return. Once raised, keep reporting it,
 * here and as PBX_READ_STOP from ReadByte. Called often: keep it cheap. */
typedef int(PBX_CALLBACK *StopRequestedFn)(void *host);
/* One outgoing call for billing. `kind` is always 105, `zero1` and `zero2`
 * always 0; startDate and startTime are two objects with equal contents. */
typedef void(PBX_CALLBACK *StoreCallRecordFn)(void *host, int kind, const Timestamp *startDate,
                                               const Timestamp *startTime,
                                               const TimeSpan *duration, const char *extension,
                                               int pulses, int zero1, int zero2,
                                               const char *dialledNumber);
/* One log line with its time. */
typedef void(PBX_CALLBACK *LogFn)(void *host, const Timestamp *time, const char *text);
/* 1: watching a sent request for its response time-out; 0: about to fetch. */
typedef void(PBX_CALLBACK *SetWaitingFn)(void *host, int waiting);

enum {
  PBX_READ_BYTE = 0,     /* one byte delivered */
  PBX_READ_TIMEOUT = -3, /* nothing within the host's read time-out */
  PBX_READ_STOP = -99    /* stop: Run is to return */
};

/* ------------------------------------------------------------------------
 * The context record
 * --------------------------------------------------------------------- */

/* Filled and owned by the host; valid for the whole of Run. The driver never
 * writes to it and reads each setting at the moment of use. Every callback
 * must be filled. reserved* bytes belong to the host; the driver never
 * touches them, and the host may place its own data after echoMode. */
typedef struct DriverContext {
  void *host;
  uint8_t reserved04[8];
  GetSignOnTextFn GetSignOnText1;
  GetSignOnTextFn GetSignOnText2;
  uint8_t reserved14[24];
  FetchRequestFn FetchRequest;
  RequeueRequestFn RequeueRequest;
  FinishRequestFn FinishRequest;
  SetRequestResultFn SetRequestResult;
  uint8_t reserved3c[4];
  ReadByteFn ReadByte;
  WriteBytesFn WriteBytes;
  StopRequestedFn StopRequested;
  uint8_t reserved4c[4];
  StoreCallRecordFn StoreCallRecord;
  uint8_t reserved54[24];
  LogFn Log;
  SetWaitingFn SetWaiting;
  uint8_t reserved74[16];
  int32_t maxRetries;      /* failed attempts a request may have */
  int32_t responseTimeout; /* seconds a sent request may wait */
  uint8_t reserved8c[4];
  int32_t commandMode;     /* 0: collect call records; else: run commands */
  uint8_t reserved94[80];
  int32_t echoMode;        /* nonzero: the exchange echoes every byte */
} DriverContext;

/* The entry point. Always returns 0. */
PBX_EXPORT int PBX_ENTRY Run(DriverContext *context);
typedef int(PBX_ENTRY *RunFn)(DriverContext *context);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------------
 * Layout checks
 * --------------------------------------------------------------------- */

#ifdef __cplusplus
#define PBX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PBX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

PBX_STATIC_ASSERT(sizeof(Timestamp) == 12, "Timestamp is 12 bytes");
PBX_STATIC_ASSERT(sizeof(TimeSpan) == 12, "TimeSpan is 12 bytes");
PBX_STATIC_ASSERT(offsetof(Timestamp, status) == 8, "Timestamp status at 8");
PBX_STATIC_ASSERT(offsetof(TimeSpan, status) == 8, "TimeSpan status at 8");
PBX_STATIC_ASSERT(sizeof(HostString) == sizeof(void *), "HostString is one pointer");

#if defined(__i386__) || defined(_M_IX86)
PBX_STATIC_ASSERT(offsetof(DriverContext, host) == 0x00, "host");
PBX_STATIC_ASSERT(offsetof(DriverContext, GetSignOnText1) == 0x0c, "GetSignOnText1");
PBX_STATIC_ASSERT(offsetof(DriverContext, GetSignOnText2) == 0x10, "GetSignOnText2");
PBX_STATIC_ASSERT(offsetof(DriverContext, FetchRequest) == 0x2c, "FetchRequest");
PBX_STATIC_ASSERT(offsetof(DriverContext, RequeueRequest) == 0x30, "RequeueRequest");
PBX_STATIC_ASSERT(offsetof(DriverContext, FinishRequest) == 0x34, "FinishRequest");
PBX_STATIC_ASSERT(offsetof(DriverContext, SetRequestResult) == 0x38, "SetRequestResult");
PBX_STATIC_ASSERT(offsetof(DriverContext, ReadByte) == 0x40, "ReadByte");
PBX_STATIC_ASSERT(offsetof(DriverContext, WriteBytes) == 0x44, "WriteBytes");
PBX_STATIC_ASSERT(offsetof(DriverContext, StopRequested) == 0x48, "StopRequested");
PBX_STATIC_ASSERT(offsetof(DriverContext, StoreCallRecord) == 0x50, "StoreCallRecord");
PBX_STATIC_ASSERT(offsetof(DriverContext, Log) == 0x6c, "Log");
PBX_STATIC_ASSERT(offsetof(DriverContext, SetWaiting) == 0x70, "SetWaiting");
PBX_STATIC_ASSERT(offsetof(DriverContext, maxRetries) == 0x84, "maxRetries");
PBX_STATIC_ASSERT(offsetof(DriverContext, responseTimeout) == 0x88, "responseTimeout");
PBX_STATIC_ASSERT(offsetof(DriverContext, commandMode) == 0x90, "commandMode");
PBX_STATIC_ASSERT(offsetof(DriverContext, echoMode) == 0xe4, "echoMode");
PBX_STATIC_ASSERT(sizeof(DriverContext) == 0xe8, "DriverContext is 0xe8 bytes");

PBX_STATIC_ASSERT(offsetof(CommandRequest, active) == 0x00, "active");
PBX_STATIC_ASSERT(offsetof(CommandRequest, code) == 0x08, "code");
PBX_STATIC_ASSERT(offsetof(CommandRequest, directoryNumber) == 0x0c, "directoryNumber");
PBX_STATIC_ASSERT(offsetof(CommandRequest, hostText1) == 0x10, "hostText1");
PBX_STATIC_ASSERT(offsetof(CommandRequest, category) == 0x1c, "category");
PBX_STATIC_ASSERT(offsetof(CommandRequest, hostText2) == 0x20, "hostText2");
PBX_STATIC_ASSERT(offsetof(CommandRequest, reserved24) == 0x24, "host bytes at 0x24");
PBX_STATIC_ASSERT(offsetof(CommandRequest, attempts) == 0x3c, "attempts");
PBX_STATIC_ASSERT(offsetof(CommandRequest, hostValue) == 0x40, "hostValue");
PBX_STATIC_ASSERT(offsetof(CommandRequest, lastSent) == 0x44, "lastSent");
PBX_STATIC_ASSERT(offsetof(CommandRequest, hostText3) == 0x54, "hostText3");
PBX_STATIC_ASSERT(sizeof(CommandRequest) == 0x58, "CommandRequest is 0x58 bytes");
#endif

#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
PBX_STATIC_ASSERT(offsetof(DriverContext, GetSignOnText1) == 0x10, "64-bit GetSignOnText1");
PBX_STATIC_ASSERT(offsetof(DriverContext, echoMode) == 0x120, "64-bit echoMode");
PBX_STATIC_ASSERT(offsetof(CommandRequest, lastSent) == 0x58, "64-bit lastSent");
PBX_STATIC_ASSERT(sizeof(CommandRequest) == 0x70, "64-bit CommandRequest");
#endif

#endif /* PBXDRIVER_H */
