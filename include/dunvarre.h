/*
 * dunvarre.h: the C interface of Dunvarre, the native doorway to the
 * image-frame capture service vantel::Oskelin. A host hands it one frame
 * callback, drives capture through four calls, and receives every frame the
 * service delivers, zero-copy.
 *
 * This header is the contract. Each function's block below says what it
 * does, on which thread, and what it returns. The rules that hold for all of
 * them, once:
 *
 *  1. Threads. The entry points run on the caller's thread. The library
 *     starts no thread and takes no lock (bound to the managed service, its
 *     one-time set-up of the runtime is guarded until it has succeeded); the
 *     five functions may be called from several threads at once. Bound to
 *     the managed service, a calling thread needs a stack of at least 128 KB
 *     and must keep the runtime's signals deliverable, and in a child
 *     forked after the first call every call returns at once, init() with 0
 *     (docs/services.md).
 *  2. The frame path. Each frame the service hands to the library reads the
 *     callback slot once and calls the callback found there, on the thread
 *     the service delivers on, synchronously, with the service's five values
 *     unchanged (a NULL `data`, a zero or negative value included). No copy,
 *     no lock, no allocation. A frame that finds the slot empty is dropped.
 *  3. The slot. setFrameArrivedCallback() may be called at any time, from any
 *     thread, also while frames arrive; each frame reaches exactly one
 *     callback. Once it has returned, every delivery that starts later goes
 *     to the new callback (or is dropped, for NULL); only a delivery that had
 *     already read the slot may still be running in the old one. The slot
 *     survives shutdown().
 *  4. The buffer. `data` belongs to the capture service. The library neither
 *     reads, copies, keeps nor frees it.
 *  5. Results. Only init() reports: 1 or 0. The other four report nothing,
 *     and nothing is logged. No C++ exception ever leaves the library; a
 *     thread ended inside it (pthread_exit in the callback, a cancellation)
 *     unwinds through it untouched. Such a thread, or one ended without
 *     unwinding (ExitThread on Windows), leaves it usable [service].
 *  6. Order. None is imposed: frames flow once a callback is set, init() has
 *     returned 1 and capture has started, reached in any order.
 *  7. Lifetime. The library's code stays loaded once any of init(),
 *     startCapture(), stopCapture() or shutdown() has been called, so a
 *     capture thread never runs into unmapped code: dlclose and FreeLibrary
 *     do not unload it.
 *
 * What the capture service decides, and the service beside this library
 * does (marked [service] below): which thread delivers frames; how long
 * `data` stays valid (the callback's duration); that stopCapture() and
 * shutdown() return only once no delivery is running, and at once when
 * called inside the callback; what calls from inside the callback do. Those
 * hold only when the service carries the operation out: a stop that fails
 * inside the service leaves frames arriving, and the library cannot say so.
 * Rule 3 is what holds then, and it cannot tell when a delivery that had
 * read the slot before it was emptied ends: where a stop may have failed,
 * keep the callback and what it uses alive rather than free them.
 *
 * The callback must not throw or longjmp out, and should return quickly: the
 * service delivers the next frame only after it returns.
 *
 * shutdown() and sockets: <sys/socket.h>, <winsock2.h>, and <windows.h>
 * without WIN32_LEAN_AND_MEAN (which includes <winsock.h>) declare a function
 * of the same name with another signature. A translation unit that includes
 * one of them and this header defines DUNVARRE_NO_SHUTDOWN_PROTOTYPE before
 * this header, in either order of the includes, and calls the service's
 * shutdown through a DunvarreShutdownFunction found by name in the loaded
 * library (dlsym, GetProcAddress). On ELF systems the library's five symbols carry a
 * version of their own, so every other library in the process keeps binding
 * its socket shutdown() to the C library. On 64-bit Windows the import
 * libraries name the library's dunvarre_shutdown (see shutdown() below), so
 * a link binds Winsock's and this one each to its own DLL in either order.
 */
#ifndef DUNVARRE_H
#define DUNVARRE_H

#include <stdint.h>

/* The library's version. The build takes the project's version from these
 * lines. DUNVARRE_VERSION_NUMBER is major * 10000 + minor * 100 + patch. */
#define DUNVARRE_VERSION_MAJOR 1
#define DUNVARRE_VERSION_MINOR 0
#define DUNVARRE_VERSION_PATCH 0
#define DUNVARRE_VERSION_NUMBER                                                                    \
  (DUNVARRE_VERSION_MAJOR * 10000 + DUNVARRE_VERSION_MINOR * 100 + DUNVARRE_VERSION_PATCH)

/* DUNVARRE_CALL: the C calling convention, spelled out where the platform
 * has more than one (cdecl on 32-bit x86). DUNVARRE_API: exported when
 * building the library, imported by its users. */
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

/*! FrameArrivedCallback: the host's frame callback.
 *  Called once per delivered frame with the frame's bytes (`length` of them
 *  from `data`) and its geometry, exactly as the service reported them.
 *  Threads: the service's delivery thread [service], never the host's, and
 *  synchronously: the delivery lasts as long as the call.
 *  `data`: valid only during the call [service]; copy what must outlive it.
 *  Must not throw or longjmp out. */
typedef void(DUNVARRE_CALL *FrameArrivedCallback)(char *data, int32_t length, int32_t width,
                                                  int32_t height, int32_t bits);

/*! init(): registers the library's frame relay with the capture service.
 *  Obtains the service object and hands it the relay's address. Neither
 *  starts capture nor touches the callback slot; may be called again, also
 *  after a failure or after shutdown(), and registers the same relay again.
 *  Threads: any; runs on the caller's.
 *  @return 1 when the service accepted the registration, 0 when obtaining
 *          the service or registering failed (nothing else is reported). */
DUNVARRE_API int32_t DUNVARRE_CALL init(void);

/*! setFrameArrivedCallback(): stores `callback` in the slot, replacing what
 *  was there. NULL empties the slot: later frames are dropped. No check of
 *  any kind; storing the same callback again changes nothing.
 *  Threads: any, at any time, also while frames arrive and from inside the
 *  callback (the next frame goes to the new one); see rule 3 for a delivery
 *  already under way.
 *  @return nothing. */
DUNVARRE_API void DUNVARRE_CALL setFrameArrivedCallback(FrameArrivedCallback callback);

/*! startCapture(): asks the service to start delivering frames.
 *  Forwarded whatever came before; frames reach the callback once init() has
 *  registered the relay. Starting while capturing changes nothing [service].
 *  Threads: any; inside the callback it takes back a stop asked for in the
 *  same delivery [service].
 *  @return nothing; a failure of the service is dropped. */
DUNVARRE_API void DUNVARRE_CALL startCapture(void);

/*! stopCapture(): asks the service to stop delivering frames.
 *  Returns once no delivery is running [service], so that a callback, and
 *  what it uses, may then be retired; do not call it holding a lock that the
 *  callback takes. Forwarded also when capture is not running.
 *  Threads: any; inside the callback it returns at once and capture ends
 *  when the callback returns [service].
 *  @return nothing; a failure of the service is dropped, and frames may then
 *          go on arriving (see "What the capture service decides"). */
DUNVARRE_API void DUNVARRE_CALL stopCapture(void);

#ifndef DUNVARRE_NO_SHUTDOWN_PROTOTYPE
/*! shutdown(): asks the service to stop capture and forget the relay.
 *  As stopCapture(), and the service forgets the registration [service]: a
 *  new init() registers the relay again, and frames then go to the callback
 *  still in the slot. Not declared when DUNVARRE_NO_SHUTDOWN_PROTOTYPE is
 *  defined (see "shutdown() and sockets" above).
 *  Threads: any; inside the callback as stopCapture() [service].
 *  @return nothing; a failure of the service is dropped. */
#  if defined(_WIN64) && !defined(DUNVARRE_BUILDING)
/* 64-bit Windows: Winsock's shutdown has the same undecorated name, and a
 * linker would bind every call of either to the library it meets first. The
 * import libraries offer this one as dunvarre_shutdown only (the export
 * `shutdown` by its ordinal), and shutdown() here calls it. */
DUNVARRE_API void DUNVARRE_CALL dunvarre_shutdown(void);
static __inline void DUNVARRE_CALL shutdown(void)
{
    dunvarre_shutdown();
}
#  else
DUNVARRE_API void DUNVARRE_CALL shutdown(void);
#  endif
#endif

/* The types of the five functions, for hosts that find them by name or
 * ordinal through the loader (dlsym, GetProcAddress). Names this header adds
 * carry the library's prefix; the five functions and FrameArrivedCallback
 * keep the names the capture service's hosts know them by. */
typedef int32_t(DUNVARRE_CALL *DunvarreInitFunction)(void);
typedef void(DUNVARRE_CALL *DunvarreSetFrameArrivedCallbackFunction)(FrameArrivedCallback callback);
typedef void(DUNVARRE_CALL *DunvarreShutdownFunction)(void);
typedef void(DUNVARRE_CALL *DunvarreStartCaptureFunction)(void);
typedef void(DUNVARRE_CALL *DunvarreStopCaptureFunction)(void);

#ifdef __cplusplus
}
#endif

#endif /* DUNVARRE_H */
