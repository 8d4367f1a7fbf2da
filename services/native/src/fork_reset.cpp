/*
 * Registers a function to run in forked children; without fork, does nothing.
 */
#include "fork_reset.h"

#if !defined(_WIN32)
#  include <pthread.h>
#endif

namespace vantel {

void renewInForkedChild(void (*renew)())
{
#if !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, renew);
#else
    static_cast<void>(renew);
#endif
}

} // namespace vantel
