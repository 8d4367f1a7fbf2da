/* The emulated device's C interface, for a stand-in that is not C++ (the
 * managed one calls it through P/Invoke, from the library OskelinEmulator
 * beside its assembly). Every function is cdecl, throws nothing and is safe
 * to call from any thread. A function that can fail returns 1 when done and
 * 0 when refused, with the reason in `message` (NUL-terminated, cut to
 * `capacity` bytes): the operation failed on request or as the settings ask,
 * or the settings are bad (their one line already written on standard
 * error). */
#ifndef VANTEL_OSKELIN_EMULATOR_H
#define VANTEL_OSKELIN_EMULATOR_H

#include "oskelin_api.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* instance(): recorded, the settings read unless the device is set up, and
 * its fault. */
OSKELIN_API int32_t OSKELIN_CDECL oskelin_emulator_instance(char *message, int32_t capacity);
/* `operation` (its number in vantel/oskelin_operations.h) is called:
 * recorded, and, unless `faults` is 0, its fault thrown (the control's
 * fail-next, and the settings' fail and fail-once). */
OSKELIN_API int32_t OSKELIN_CDECL oskelin_emulator_enter(int32_t operation, int32_t faults,
                                                         char *message, int32_t capacity);
/* The settings' fault of `operation` alone (a startCapture that finds
 * capture running). */
OSKELIN_API int32_t OSKELIN_CDECL oskelin_emulator_check_fault(int32_t operation, char *message,
                                                               int32_t capacity);

/* The registered function: `address` recorded and delivered to; 0 forgets
 * it without a record (shutdown). */
OSKELIN_API void OSKELIN_CDECL oskelin_emulator_register(intptr_t address);
OSKELIN_API void OSKELIN_CDECL oskelin_emulator_forget(void);

/* A capture starts (no capture thread following a plan): the settings read
 * now, the fault of startCapture, its frames. `*plan` gets the capture's
 * plan, which its thread steps through; the emulator keeps it until the
 * next start or the control's reset(). */
typedef struct OskelinPlan OskelinPlan;
OSKELIN_API int32_t OSKELIN_CDECL oskelin_emulator_begin(OskelinPlan **plan, char *message,
                                                         int32_t capacity);

/* One step of the plan: wait `wait_nanoseconds` (kind 0; asked again before
 * its end it gives what is left), hand over the frame (kind 1), or the end
 * (kind 2). `handed_over` is 1 when the frame of the step before reached a
 * host (one call a frame). The frame's memory is the emulator's, valid as
 * long as the plan. */
typedef struct OskelinStep {
    int32_t kind;
    int32_t length, width, height, bits;
    int64_t wait_nanoseconds;
    char *data;
} OskelinStep;
OSKELIN_API void OSKELIN_CDECL oskelin_emulator_next(OskelinPlan *plan, int32_t handed_over,
                                                     OskelinStep *step);

/* The last capture thread's figures, for the control (lastCaptureLoop). */
OSKELIN_API void OSKELIN_CDECL oskelin_emulator_loop_figures(int64_t allocated_bytes,
                                                             int64_t waits);

/* The stand-in's stop of capture, which the control's reset() runs first. */
OSKELIN_API void OSKELIN_CDECL oskelin_emulator_on_reset(void(OSKELIN_CDECL *stop)(void));

#ifdef __cplusplus
}
#endif

#endif
