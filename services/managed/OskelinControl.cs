// What only the managed service's own objects can tell tests and benchmarks;
// the rest of its control surface is the emulated device's, the same for
// both stand-ins (vantel/oskelin_control.h, in OskelinEmulator). Not part of
// the service's operations and never reached by Dunvarre. Every method is
// safe to call from any thread.
//
// A test-only assembly of its own, OskelinControl.dll, never installed: the
// stand-in's Oskelin.dll has no public member beyond the service's, and
// grants this assembly its internals by name (InternalsVisibleTo).
using System;
using System.Reflection;

[assembly: AssemblyTitle("OskelinControl")]
[assembly: AssemblyDescription("Test-only control of the vantel.Oskelin stand-in")]
[assembly: AssemblyVersion("1.0.0.0")]

namespace vantel
{
    public static class OskelinControl
    {
        // Whether this application domain's service has a function
        // registered (each domain that loads the assembly has its own).
        public static bool registered()
        {
            return Service.Capture.HasTarget;
        }

        // Hands one frame to the registered function on the calling thread,
        // through the service's delegate, as the capture thread does. False
        // when no function is registered.
        public static bool deliverFrame(IntPtr data, int length, int width, int height, int bits)
        {
            return Service.Capture.Deliver(data, length, width, height, bits);
        }
    }
}
