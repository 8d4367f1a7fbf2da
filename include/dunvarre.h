/*
 * Dunvarre: the native doorway to the image-frame capture service
 * vantel::Oskelin. A host hands it one frame callback, drives capture through
 * four calls, and receives every frame the service delivers, zero-copy.
 *
 * The rules, once:
 *
 *  - Threads. The entry points run on the caller's thread; the library starts
 *    no thread and takes no lock. The frame callback runs on the capture
 *    service's own delivery thread, never on the host's, and synchronously:
 *    the service waits until the callback returns before it goes on.
 *
 *  - Buffer lifetime. `data` belongs to the capture service. It is valid only
 *    for the duration of the callback; copy what must outlive it. Dunvarre
 *    neither reads, copies, keeps nor frees it, and passes `data`, `length`,
 *    `width`, `height` and `bits` on exactly as the service reported them
 *    (a NULL `data`, a zero or negative value included).
 *
 *  - The callback slot. setFrameArrivedCallback() may be called at any time,
 *    from any thread, also while frames arrive; NULL empties the slot, and a
 *    frame that finds the slot empty is dropped. Each frame reads the slot once,
 *    so it reaches exactly one callback: a delivery already under way may still
 *    reach the previous callback after setFrameArrivedCallback() has returned.
 *    Only when stopCapture() (or shutdown()) has returned is no delivery
 *    running, so that is the point after which a replaced callback, and the
 *    memory it uses, may be retired. Called outside the callback, they wait
 *    for the delivery under way: do not call them holding a lock that the
 *    callback takes.
 *
 *  - When the service fails. That point holds only when the capture service
 *    carried the stop out. A stop that fails inside the service, or a
 *    service that cannot be obtained, leaves capture running, and frames go
 *    on arriving after stopCapture() has returned; the library cannot say
 *    so, since only init() reports anything. What holds whatever the service
 *    does: once setFrameArrivedCallback(NULL) has returned, every frame whose
 *    delivery starts later is dropped by the library, and only a delivery
 *    that had already read the slot may still be running in the old
 *    callback. So a host that must free what its callback uses empties the
 *    slot first, then stops, and frees only once that last delivery is known
 *    to be over: for example the callback counts its own entries and exits
 *    and the host waits for the two to match, or the memory lives as long as
 *    the process.
 *
 *  - Results. init() returns 1 when the service accepted the registration of
 *    the library's frame relay, 0 when anything on the way failed; it may be
 *    called again. The other four functions report nothing.
 *
 *  - Order. None is imposed: frames flow once a callback is set, init() has
 *    returned 1 and startCapture() has been called, in any order. The slot
 *    survives shutdown(): a later init() and startCapture() deliver to the
 *    callback already set.
 *
 *  - The callback must not throw or longjmp out; it should return quickly,
 *    since the service delivers the next frame only after it returns.
 *
 *  - Re-entry. The callback may call any of the five functions. stopCapture()
 *    and shutdown() called inside it return at once, and capture ends when
 *    the callback returns (no further frame); a startCapture() inside it after
 *    such a stop takes the stop back. init() inside it registers the relay
 *    again; setFrameArrivedCallback() inside it takes effect from the next
 *    frame.
 *
 * shutdown() and POSIX sockets: <sys/socket.h> (and <winsock2.h>) declare a
 * function of the same name. A translation unit that includes both defines
 * DUNVARRE_NO_SHUTDOWN_PROTOTYPE before this header and calls the capture
 * service's shutdown through a ShutdownFunction found by name in the loaded
 * library (dlsym / GetProcAddress). On ELF systems the library's five symbols
 * carry a version of their own, so every other library in the process keeps
 * binding its socket shutdown() to the C library.
 */
#ifndef DUNVARRE_H
#define DUNVARRE_H

#include <stdint.h>

/* DUNVARRE_CALL: the C calling convention, spelled out where the platform
 * has more than one (32-bit x86). DUNVARRE_API: exported when building the
 * library, imported by its users. */
#if defined(_WIN32) || defined(__CYGWIN__)
#  define DUNVARRE_CALL __cdecl
#  if defined(DUNVARRE_BUILDING)
#    define DUNVARRE_API __declspec(dllexport)
#  else
#    define DUNVARRE_API __declspec(dllimport)
#  endif
#else
#  if defined(__i386__) && defined(__GNUC__)
#    define DUNVARRE_CALL __attribute__((cdecl))
#  else
#    define DUNVARRE_CALL
#  endif
#  if defined(DUNVARRE_BUILDING) && defined(__GNUC__)
#    define DUNVARRE_API __attribute__((visibility("default")))
#  else
#    define DUNVARRE_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The host's frame callback: called once per delivered frame, on the capture
 * service's thread, with the frame's bytes and geometry. */
typedef void(DUNVARRE_CALL *FrameArrivedCallback)(char *data, int32_t length,
                                                  int32_t width, int32_t height,
                                                  int32_t bits);

/* Registers the library's frame relay with the capture service. 1 on
 * success, 0 when the service (or the way to it) failed. Does not start
 * capture and does not touch the callback slot. */
DUNVARRE_API int32_t DUNVARRE_CALL init(void);

/* Stores `callback` in the slot, replacing what was there; NULL empties it. */
DUNVARRE_API void DUNVARRE_CALL setFrameArrivedCallback(FrameArrivedCallback callback);

/* Forwarded to the capture service; failures are dropped silently. */
DUNVARRE_API void DUNVARRE_CALL startCapture(void);
DUNVARRE_API void DUNVARRE_CALL stopCapture(void);
#ifndef DUNVARRE_NO_SHUTDOWN_PROTOTYPE
DUNVARRE_API void DUNVARRE_CALL shutdown(void);
#endif

/* The types of the five functions, for hosts that find them by name through
 * the loader (dlsym, GetProcAddress). */
typedef int32_t(DUNVARRE_CALL *InitFunction)(void);
typedef void(DUNVARRE_CALL *SetFrameArrivedCallbackFunction)(FrameArrivedCallback callback);
typedef void(DUNVARRE_CALL *ShutdownFunction)(void);
typedef void(DUNVARRE_CALL *StartCaptureFunction)(void);
typedef void(DUNVARRE_CALL *StopCaptureFunction)(void);

#ifdef __cplusplus
}
#endif

#endif /* DUNVARRE_H */
