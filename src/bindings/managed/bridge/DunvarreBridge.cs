// The library's managed bridge to vantel.Oskelin: the one piece of managed
// code between the native entry points and the service, for every runtime
// the library binds to (Mono on Linux, the .NET Framework 4 runtime on
// Windows).
//
// A binding runs Bind(string) once, with the address of its native table of
// four function pointers (src/bindings/managed/operations.h) as decimal text. Bind
// checks that the table is the library's of this bridge's own version (its
// AssemblyVersion, the project's, BridgeVersion.cs.in) and that the assembly
// beside it is the service (name Oskelin, version 1.0.0.0), and fills the
// table with cdecl thunks over the four operations.
// Each thunk obtains the service object through instance() and calls its one
// operation with compiled, type-checked calls; it catches every managed
// exception and answers 1 for success, 0 for failure, so that nothing managed
// ever unwinds into native code.
using System;
using System.Globalization;
using System.IO;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

[assembly: AssemblyTitle("Dunvarre.Bridge")]
[assembly: AssemblyDescription("The Dunvarre library's bridge to the vantel.Oskelin capture service")]

namespace Dunvarre
{
    public static class Bridge
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int RegisterRelay(IntPtr relayAddress);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int ServiceOperation();

        // Held for the life of the process: the table's native addresses are
        // valid only as long as their delegates are.
        static readonly RegisterRelay setProcessFrameCallback = SetProcessFrameCallback;
        static readonly ServiceOperation startCapture = StartCapture;
        static readonly ServiceOperation stopCapture = StopCapture;
        static readonly ServiceOperation shutdown = Shutdown;

        const string serviceAssemblyName = "Oskelin";
        static readonly Version serviceVersion = new Version(1, 0, 0, 0);
        const int tableEntries = 4;
        // The table's two 32-bit fields, size and version, before the pointers.
        const int tableHeader = 8;

        // 1 when the table at `tableAddress` holds the four thunks; 0, with
        // the table as it was, when the service cannot be reached.
        public static int Bind(string tableAddress)
        {
            try {
                IntPtr table;
                if (!ParseAddress(tableAddress, out table))
                    return 0;
                // The table's size and version fields, then one pointer per
                // entry.
                if (Marshal.ReadInt32(table) != tableHeader + IntPtr.Size * tableEntries ||
                    Marshal.ReadInt32(table, 4) != OwnVersion())
                    return 0;
                if (!LoadServiceBesideBridge() || !Service.IsOskelin())
                    return 0;
                Write(table, 1, setProcessFrameCallback);
                Write(table, 2, startCapture);
                Write(table, 3, stopCapture);
                Write(table, 4, shutdown);
                return 1;
            } catch {
                return 0;
            }
        }

        // The address as the bindings write it: unsigned decimal, as wide as
        // a pointer. A 32-bit process may place the table at or above 2 GB,
        // which IntPtr's long constructor refuses there, so the bits are
        // taken as they are.
        static bool ParseAddress(string text, out IntPtr address)
        {
            address = IntPtr.Zero;
            ulong value;
            if (!ulong.TryParse(text, NumberStyles.None, CultureInfo.InvariantCulture, out value) ||
                value == 0)
                return false;
            if (IntPtr.Size == 4) {
                if (value > uint.MaxValue)
                    return false;
                address = new IntPtr(unchecked((int)(uint)value));
            } else {
                address = new IntPtr(unchecked((long)value));
            }
            return true;
        }

        // The bridge's version as the library writes its own:
        // major * 10000 + minor * 100 + patch (DUNVARRE_VERSION_NUMBER).
        static int OwnVersion()
        {
            Version own = typeof(Bridge).Assembly.GetName().Version;
            return own.Major * 10000 + own.Minor * 100 + own.Build;
        }

        static void Write(IntPtr table, int entry, Delegate thunk)
        {
            Marshal.WriteIntPtr(table, tableHeader + (entry - 1) * IntPtr.Size,
                                Marshal.GetFunctionPointerForDelegate(thunk));
        }

        // Makes the Oskelin the service's calls bind to the one in the
        // bridge's own folder, unless the process has loaded one already (a
        // managed host that uses the service itself shares it with the
        // library). Never the current directory or a search path. A file
        // there of another assembly's name is refused: the service's types
        // would otherwise bind to whatever "Oskelin" the runtime probes for
        // (on the .NET Framework, the host program's own folder). A missing
        // file ends in a caught exception; no File.Exists first, which on Mono
        // creates and deletes a file in the temporary folder to learn whether
        // the file system tells case apart.
        static bool LoadServiceBesideBridge()
        {
            foreach (Assembly loaded in AppDomain.CurrentDomain.GetAssemblies())
                if (loaded.GetName().Name == serviceAssemblyName)
                    return true;
            string folder = Path.GetDirectoryName(typeof(Bridge).Assembly.Location);
            if (string.IsNullOrEmpty(folder))
                return false;
            string path = Path.Combine(folder, serviceAssemblyName + ".dll");
            return Assembly.LoadFrom(path).GetName().Name == serviceAssemblyName;
        }

        // The four operations as one shape, held once so that a call
        // allocates nothing.
        static readonly Action<IntPtr> registerRelay = Service.SetProcessFrameCallback;
        static readonly Action<IntPtr> start = none => Service.StartCapture();
        static readonly Action<IntPtr> stop = none => Service.StopCapture();
        static readonly Action<IntPtr> shutDown = none => Service.Shutdown();

        static int SetProcessFrameCallback(IntPtr relayAddress)
        {
            return Succeeds(registerRelay, relayAddress);
        }
        static int StartCapture() { return Succeeds(start, IntPtr.Zero); }
        static int StopCapture() { return Succeeds(stop, IntPtr.Zero); }
        static int Shutdown() { return Succeeds(shutDown, IntPtr.Zero); }

        // 1 when `operation` returned, 0 when it threw: no managed exception
        // unwinds into native code.
        static int Succeeds(Action<IntPtr> operation, IntPtr argument)
        {
            try {
                operation(argument);
                return 1;
            } catch {
                return 0;
            }
        }

        // The calls that name the service's types, apart from the thunks:
        // they are compiled on their first call, inside a thunk's try, so an
        // Oskelin that lacks a method or has it with another signature ends
        // in a caught MissingMethodException, not in native code. instance()
        // returning null ends in a caught NullReferenceException.
        static class Service
        {
            [MethodImpl(MethodImplOptions.NoInlining)]
            internal static bool IsOskelin()
            {
                AssemblyName name = typeof(vantel.Oskelin).Assembly.GetName();
                return name.Name == serviceAssemblyName && name.Version == serviceVersion;
            }

            [MethodImpl(MethodImplOptions.NoInlining)]
            internal static void SetProcessFrameCallback(IntPtr relayAddress)
            {
                vantel.Oskelin.instance().setProcessFrameCallback(relayAddress);
            }

            [MethodImpl(MethodImplOptions.NoInlining)]
            internal static void StartCapture()
            {
                vantel.Oskelin.instance().startCapture();
            }

            [MethodImpl(MethodImplOptions.NoInlining)]
            internal static void StopCapture()
            {
                vantel.Oskelin.instance().stopCapture();
            }

            [MethodImpl(MethodImplOptions.NoInlining)]
            internal static void Shutdown()
            {
                vantel.Oskelin.instance().shutdown();
            }
        }
    }
}
