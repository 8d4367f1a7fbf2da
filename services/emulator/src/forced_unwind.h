// Forced unwinding: pthread_exit, and a cancellation that reaches a waiting
// thread, end that thread by unwinding its stack as an exception of type
// abi::__forced_unwind. A handler that swallows it aborts the process
// ("exception not rethrown"), so every catch-all of the service comes after a
// handler of abi::__forced_unwind that rethrows it.
//
// That exception carries no C++ object: binding the handler's reference is
// what UndefinedBehaviorSanitizer reports as a reference bound to null.
// Functions with such a handler (not templates: GCC leaves their instances
// instrumented) are marked OSKELIN_HANDLES_FORCED_UNWIND,
// which leaves out that one check in them.
#pragma once

#include <cxxabi.h>

#if defined(__GNUC__)
#  define OSKELIN_HANDLES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#  define OSKELIN_HANDLES_FORCED_UNWIND
#endif
