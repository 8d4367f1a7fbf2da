// The managed half of dunvarre-bench's managed benchmarks: loops that run in
// managed code and call native code once per frame, as the managed service's
// capture thread does. Compiled into DunvarreBenchLoops.dll beside Oskelin.dll
// and loaded into the runtime Dunvarre started.
using System;
using System.Runtime.InteropServices;
using vantel;

namespace DunvarreBench
{
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void FrameFunction(IntPtr data, int length, int width, int height, int bits);

    public static class ManagedLoops
    {
        // Made once per registration, read once per frame, as the service's.
        static volatile FrameFunction target;

        // The floor's target: the host's callback at `address` (0 forgets it),
        // through a delegate made by Marshal.GetDelegateForFunctionPointer.
        public static void setTarget(IntPtr address)
        {
            target = address == IntPtr.Zero
                ? null
                : (FrameFunction)Marshal.GetDelegateForFunctionPointer(address, typeof(FrameFunction));
        }

        // The floor: `frames` calls of the host's callback, each shaped as the
        // service's delivery (read the delegate, test it, call it), with no
        // library in between. Returns the frames delivered.
        public static int callDirectly(int frames, IntPtr data, int length, int width, int height, int bits)
        {
            int delivered = 0;
            while (delivered < frames && Deliver(data, length, width, height, bits))
                ++delivered;
            return delivered;
        }

        // The real path: `frames` deliveries by the service itself, each through
        // the delegate over the relay's address that init() registered, on to
        // the host's callback. Returns the frames delivered.
        public static int deliverThroughService(int frames, IntPtr data, int length, int width, int height, int bits)
        {
            int delivered = 0;
            while (delivered < frames && OskelinControl.deliverFrame(data, length, width, height, bits))
                ++delivered;
            return delivered;
        }

        static bool Deliver(IntPtr data, int length, int width, int height, int bits)
        {
            FrameFunction function = target;
            if (function == null)
                return false;
            function(data, length, width, height, bits);
            return true;
        }
    }
}
