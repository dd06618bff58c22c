/* kvxdisc: read discs into images, burn images, copy a DVD's files.
 *
 * The three exports are the library's whole job. On POSIX hosts the library also offers the few
 * helpers a host needs to receive the notifications it posts (Windows hosts use their own message
 * loop) and to see its message boxes.
 *
 * Paths are Windows paths ("D:\Rips\Game.cue"); on POSIX a native path ("/home/a/x.iso", or a
 * relative one) is accepted at these exports too. Text is in code page 1252.
 */
#ifndef KVXDISC_KVXDISC_H
#define KVXDISC_KVXDISC_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention: the three exports are __cdecl, the C convention (the caller pops the
 * arguments), and kvxdisc.dll exports them under their plain names, without @n decoration, in the
 * 32-bit (x86) DLL as in the 64-bit (x64) one. A host built with another default convention
 * (/Gz, -mrtd) gets __cdecl from KVX_CALL; a host that declares its own function pointers for
 * GetProcAddress must declare them __cdecl too. */
#if defined(_WIN32)
#define KVX_API
#define KVX_CALL __cdecl
#else
#define KVX_API __attribute__((visibility("default")))
#define KVX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Posted notifications: message WM_DISC_NOTIFY, code in the first parameter, value in the second. */
#define WM_DISC_NOTIFY 9000
#define NOTIFY_BURN_START 9030
#define NOTIFY_BURN_PROGRESS 9040
#define NOTIFY_BURN_RESULT 9060
#define NOTIFY_READ_TOTAL 9070
#define NOTIFY_READ_PROGRESS 9080
#define NOTIFY_READ_ERROR 9090
#define NOTIFY_TRACK_START 9100
#define NOTIFY_READ_RESULT 9110
#define NOTIFY_CACHE_LEVEL 9130

/* Image formats of ReadCDImage. */
#define KVX_FORMAT_KVX 1
#define KVX_FORMAT_ISO 2
#define KVX_FORMAT_CUE 3
#define KVX_FORMAT_MDS 4

/* Reads the disc in a drive into an image. Returns 1 when done, 0xFFFFFFFF when the host aborted
 * through *abortFlag, 0 on failure. The counters and the flag are the host's and must stay valid
 * until the call returns. logSwitch 0 writes "C:\burn.log", nonzero writes no log. */
KVX_API uint32_t KVX_CALL ReadCDImage(uint8_t hostAdapter, uint8_t targetId, uint8_t lun,
                                      char driveLetter, const char* imagePath, const char* aspiLibrary,
                                      uint32_t format, uint32_t skipSectors,
                                      uint32_t* totalSectors, uint32_t* doneSectors,
                                      uint32_t usePassThrough, uint32_t* abortFlag,
                                      intptr_t logSwitch);

/* Burns an image onto the medium of the drive at host adapter 3, target 0, through
 * "wnaspi32.dll". Returns 1 when the burn ran, 0 when it could not start. */
KVX_API int32_t KVX_CALL DebugBurnImage(const char* imagePath);

/* Copies every file of the DVD's UDF volume below destFolder. Returns 1 when every file was
 * processed, 0 when the drive stopped answering, -1 when aborted. currentPath receives at most
 * 260 bytes. */
KVX_API int32_t KVX_CALL CopyDvdFiles(uint8_t hostAdapter, uint8_t target, uint8_t lun,
                                      char driveLetter, const char* destFolder,
                                      uint32_t* progress, char* currentPath,
                                      uint32_t* errorSector, uint32_t skipSectors,
                                      int32_t timeoutSeconds, uint32_t* totalSectors,
                                      uint32_t* doneSectors, uint32_t usePassThrough,
                                      const uint32_t* abortFlag, intptr_t logSwitch);

#if !defined(_WIN32)
/* ---- POSIX host helpers: what a Windows host has from its own message loop. ---- */

/* A window is a callback. Messages posted to it are queued on the thread that created it and
 * delivered when that thread dispatches them. */
typedef void* KvxWindow;
typedef void (*KvxWindowProc)(KvxWindow window, uint32_t message, uintptr_t wParam,
                              intptr_t lParam, void* user);

typedef struct KvxMessage {
  KvxWindow window; /* null: a thread message (what the library posts when given no window) */
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
} KvxMessage;

#define KVX_WM_QUIT 0x0012

KVX_API KvxWindow KvxCreateWindow(KvxWindowProc proc, void* user);
KVX_API void KvxDestroyWindow(KvxWindow window);
/* Takes the oldest message of the calling thread's queue (removing it when remove is nonzero).
 * Returns 1 when there was one, 0 when the queue is empty. */
KVX_API int KvxPeekMessage(KvxMessage* out, int remove);
KVX_API void KvxDispatchMessage(const KvxMessage* message);
/* Posts like PostMessage: a null window means the calling thread's own queue. Returns 0 when the
 * message was lost (window gone, or the queue full at 10,000 messages). */
KVX_API int KvxPostMessage(KvxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
KVX_API void KvxPostQuitMessage(int exitCode);

/* The library's OK-only message boxes. The default handler writes the text to standard error. A
 * null handler restores the default. */
typedef void (*KvxMessageBoxHandler)(const char* text, void* user);
KVX_API void KvxSetMessageBoxHandler(KvxMessageBoxHandler handler, void* user);

/* An ASPI module signals completion of a request through the event handle the library put in the
 * request (offset 28 of the execute-command record, 24 of the reset record). On POSIX that handle points at a
 * KvxEvent; the module signals it by calling its set function with the handle. */
typedef struct KvxEvent {
  void (*set)(struct KvxEvent* self);
} KvxEvent;
#endif

#ifdef __cplusplus
}
#endif

#endif
