// The managed service's control surface, for tests and benchmarks, the same
// as the native service's. Not part of the service's own operations and never
// reached by Dunvarre. Every method is safe to call from any thread.
//
// A test-only assembly of its own, OskelinControl.dll, never installed: the
// stand-in's Oskelin.dll has no public member beyond the service's, and
// grants this assembly its internals by name (InternalsVisibleTo), so the
// calls below are checked by the compiler against the service's code.
using System;
using System.Reflection;

[assembly: AssemblyTitle("OskelinControl")]
[assembly: AssemblyDescription("Test-only control of the vantel.Oskelin stand-in")]
[assembly: AssemblyVersion("1.0.0.0")]

namespace vantel
{
    public static class OskelinControl
    {
        // The next call of `operation` throws InvalidOperationException instead of acting.
        public static void failNext(Operation operation)
        {
            Service.Record.FailNext(operation);
        }

        // Every operation as "name=number ", in order of number: the tests
        // hold it against their own list of the operations.
        public static string operations()
        {
            var text = new System.Text.StringBuilder();
            foreach (Operation operation in Enum.GetValues(typeof(Operation)))
                text.Append(operation).Append('=').Append((int)operation).Append(' ');
            return text.ToString();
        }

        // Every operation called so far, in order (the most recent 4096).
        public static Operation[] calls()
        {
            return Service.Record.Calls();
        }

        // Every address given to setProcessFrameCallback, in order.
        public static long[] registeredAddresses()
        {
            return Service.Record.Addresses();
        }

        // Hands one frame to the registered function on the calling thread, as
        // the capture thread would. False when no function is registered.
        public static bool deliverFrame(IntPtr data, int length, int width, int height, int bits)
        {
            return Service.Capture.Deliver(data, length, width, height, bits);
        }

        // Take effect at the next startCapture(). A rate of 0 delivers
        // unpaced, one frame straight after the other. Invalid values throw.
        public static void setFrameFormat(int width, int height, int bits)
        {
            Service.Capture.SetFormat(new FrameFormat(width, height, bits));
        }

        public static void setFrameRate(double framesPerSecond)
        {
            Service.Capture.SetRate(framesPerSecond);
        }

        // Frames handed over by the capture thread since the process started.
        public static long framesDelivered()
        {
            return Service.Capture.Delivered;
        }

        // Bytes of the managed heap that the last capture thread to end
        // allocated in its frame loop, from the start of capture to its stop.
        public static long captureLoopAllocatedBytes()
        {
            return Service.Capture.LoopAllocatedBytes;
        }

        // Blocking waits that thread made in its frame loop, for each frame's
        // time or a stall: a wake-up before the time waits again.
        public static long captureLoopWaits()
        {
            return Service.Capture.LoopWaits;
        }

        // Back to a fresh service: capture stopped, no address, no pending
        // failure, empty record, default format and rate, the emulator's
        // settings not read yet.
        public static void reset()
        {
            Service.Capture.Stop();
            Service.Capture.SetTarget(IntPtr.Zero);
            Service.Record.Clear();
            Service.Capture.RestoreDefaults();
            Service.Emulator.Reset();
        }
    }
}
