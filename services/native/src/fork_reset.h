// A forked child's service: the child of a process with the service's
// capture thread running has no capture thread, and may have a lock that
// thread held at the fork, held forever. The service registers here how it
// starts afresh in such a child; on platforms without fork it is never
// called.
#pragma once

namespace vantel {

// Has `renew` run in the child of every fork() from now on, before fork()
// returns there.
void renewInForkedChild(void (*renew)());

} // namespace vantel
