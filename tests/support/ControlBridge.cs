// The tests' bridge to vantel.OskelinControl in either managed runtime, as
// a `static int Method(string)`, which both runtimes' hosting interfaces can
// run: run once, as the library runs its own bridge, it fills a native table
// of cdecl function pointers (support/managed_control.h), one per control
// call and a few of the runtime's own. Test-only: never installed, never
// reached by Dunvarre.
//
// Each call answers a status: 1 done, 0 the control refused a value
// (ArgumentException), -1 any other managed exception. Results go through
// pointers the caller passes.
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
        delegate int WithInt(int value);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int WithDouble(double value);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int WithFormat(int width, int height, int bits);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int WithAddress(IntPtr address);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int Frame(IntPtr data, int length, int width, int height, int bits, out int delivered);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int Count(out long value);
        // Copies up to `capacity` values into `values`, and says how many
        // there are in all.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int List(IntPtr values, int capacity, out int count);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int Text(IntPtr text, int capacity, out int length);

        // In the table's order; held for the life of the process, as the
        // table's addresses are valid only as long as their delegates are.
        static readonly Delegate[] entries = {
            new Text((IntPtr text, int capacity, out int length) =>
                     Listed(() => OskelinControl.operations().ToCharArray(), capacity, out length,
                            (i, character) => Marshal.WriteByte(text, i, (byte)character))),
            new Action(() => Run(OskelinControl.reset)),
            new WithInt(operation => Run(() => OskelinControl.failNext((Operation)operation))),
            new List((IntPtr values, int capacity, out int count) =>
                     Listed(OskelinControl.calls, capacity, out count,
                            (i, operation) => Marshal.WriteInt32(values, i * 4, (int)operation))),
            new List((IntPtr values, int capacity, out int count) =>
                     Listed(OskelinControl.registeredAddresses, capacity, out count,
                            (i, address) => Marshal.WriteInt64(values, i * 8, address))),
            new Frame(DeliverFrame),
            new WithFormat((width, height, bits) =>
                           Run(() => OskelinControl.setFrameFormat(width, height, bits))),
            new WithDouble(rate => Run(() => OskelinControl.setFrameRate(rate))),
            new Count((out long value) => Read(OskelinControl.framesDelivered, out value)),
            new Count((out long value) => Read(OskelinControl.captureLoopAllocatedBytes, out value)),
            new Count((out long value) => Read(OskelinControl.captureLoopWaits, out value)),
            new Count((out long value) => Read(() => GC.CollectionCount(0), out value)),
            new Action(() => Run(GC.Collect)),
            // The service's own registration, bypassing the library: the
            // benchmarks' floor, the service calling a native function itself.
            new WithAddress(address => Run(() => Oskelin.instance().setProcessFrameCallback(address))),
            // One call into managed code that does nothing: the cost of the
            // way in alone.
            new Action(() => 1),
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
            } catch (ArgumentException) {
                return 0;
            } catch {
                return -1;
            }
        }

        // Runs `read`, writes up to `capacity` of its values with `write`,
        // and says how many there are.
        static int Listed<T>(Func<T[]> read, int capacity, out int count, System.Action<int, T> write)
        {
            T[] values = null;
            int status = Run(() => values = read());
            count = values == null ? 0 : values.Length;
            for (int i = 0; i < count && i < capacity; ++i)
                write(i, values[i]);
            return status;
        }

        static int DeliverFrame(IntPtr data, int length, int width, int height, int bits,
                                out int delivered)
        {
            bool done = false;
            int status = Run(() => done = OskelinControl.deliverFrame(data, length, width, height, bits));
            delivered = done ? 1 : 0;
            return status;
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
