// A ServiceTest for the managed builds' own tests: the tests' reach into the
// runtime (managed_control.h) bound first, on the test's own thread, as
// before any test of a process that has started the runtime. (Binding makes
// an entry point call that would stop a capture already running.)
#pragma once

#include "managed_control.h"
#include "service_fixture.h"

class ManagedServiceTest : public ServiceTest {
protected:
    void SetUp() override
    {
        managed::control();
        ServiceTest::SetUp();
    }
};
