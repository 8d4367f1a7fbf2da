// The tests' bridge to what only managed code can do in either managed
// runtime (the runtime's collector, the service's own registration, a call
// that does nothing), as a `static int Method(string)`, which both runtimes'
// hosting interfaces can run: run once, as the library runs its own bridge,
// it fills a native table of cdecl function pointers
// (support/managed_control.h). The service's control itself is the emulated
// device's, in native code (vantel/oskelin_control.h). Test-only: never
// installed, never reached by Dunvarre.
//
// Each call answers a status: 1 done, -1 a managed exception. Results go
// through pointers the caller passes.
using System;
using System.Globalization;
using System.Runtime.InteropServices;
using vantel;

namespace Dunvarre.Tests
{
    public static class ControlBridge
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int Action();
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int WithAddress(IntPtr address);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int Count(out long value);

        // In the table's order; held for the life of the process, as the
        // table's addresses are valid only as long as their delegates are.
        static readonly Delegate[] entries = {
            new Count((out long value) => Read(() => GC.CollectionCount(0), out value)),
            new Action(() => Run(GC.Collect)),
            // The service's own registration, bypassing the library: the
            // benchmarks' floor, the service calling a native function itself.
            new WithAddress(address => Run(() => Oskelin.instance().setProcessFrameCallback(address))),
            // One call into managed code that does nothing: the cost of the
            // way in alone.
            new Action(() => 1),
            // A managed array made on the calling thread, and dropped.
            new Action(() => new object[4].Length > 0 ? 1 : -1),
        };

        public static int Bind(string tableAddress)
        {
            try {
                IntPtr table = new IntPtr(long.Parse(tableAddress, NumberStyles.None,
                                                     CultureInfo.InvariantCulture));
                if (Marshal.ReadInt32(table) != IntPtr.Size * (entries.Length + 1))
                    return 0;
                for (int i = 0; i < entries.Length; ++i)
                    Marshal.WriteIntPtr(table, (i + 1) * IntPtr.Size,
                                        Marshal.GetFunctionPointerForDelegate(entries[i]));
                return 1;
            } catch {
                return 0;
            }
        }

        static int Run(System.Action action)
        {
            try {
                action();
                return 1;
            } catch {
                return -1;
            }
        }

        static int Read(Func<long> read, out long value)
        {
            long result = 0;
            int status = Run(() => result = read());
            value = result;
            return status;
        }
    }
}
