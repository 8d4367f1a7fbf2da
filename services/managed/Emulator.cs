// The emulated device this service runs, written once in C++ for both
// stand-ins (services/emulator) and reached here through P/Invoke: the
// library OskelinEmulator beside this assembly (its C interface,
// vantel/oskelin_emulator.h). It holds the settings of OSKELIN_EMULATOR and
// their verdicts, the record of the operations called, the faults, the
// frames (in its own native memory, handed to the relay as they are) and
// each capture's plan of waits and frames. This assembly keeps what only a
// managed service shows: its capture thread, the relay called through a
// delegate, the runtime attaching threads and collecting while frames flow.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace vantel
{
    // One step of a capture's plan: wait, hand over a frame, or the end.
    [StructLayout(LayoutKind.Sequential)]
    struct Step
    {
        public const int Wait = 0, Frame = 1, End = 2;
        public int kind;
        public int length, width, height, bits;
        public long waitNanoseconds;
        public IntPtr data;
    }

    static class Emulator
    {
        const string library = "OskelinEmulator";
        const int messageCapacity = 512;

        // The control's reset() stops this service's capture and forgets its
        // delegate; kept here from the collector.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate void ResetFunction();
        static readonly ResetFunction reset = () => {
            Service.Capture.Stop();
            Service.Capture.SetTarget(IntPtr.Zero);
        };

        static Emulator()
        {
            LoadFromThisFolder();
            oskelin_emulator_on_reset(reset);
        }

        // P/Invoke looks for a library named by its bare name along the
        // platform's search path, where another copy could come first. Loaded
        // here by its full path from this assembly's folder, the library
        // beside it is the one already in the process, and the one every
        // call below binds to (the loaders match a bare name to a library
        // they have loaded: Windows by its file name, glibc by its soname).
        static void LoadFromThisFolder()
        {
            string folder = Path.GetDirectoryName(typeof(Emulator).Assembly.Location);
            bool windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
            string path = Path.Combine(folder, windows ? library + ".dll" : "lib" + library + ".so");
            IntPtr loaded = windows ? LoadLibraryW(path) : dlopen(path, RTLD_NOW);
            if (loaded == IntPtr.Zero)
                throw new DllNotFoundException(path);
        }

        const int RTLD_NOW = 2;

        [DllImport("kernel32", CharSet = CharSet.Unicode)]
        static extern IntPtr LoadLibraryW(string path);

        [DllImport("libdl.so.2", CharSet = CharSet.Ansi)]
        static extern IntPtr dlopen(string path, int mode);

        public static void Instance()
        {
            var message = new StringBuilder(messageCapacity);
            Check(oskelin_emulator_instance(message, messageCapacity), message);
        }

        // `operation` is called: recorded, and its fault thrown.
        public static void Enter(Operation operation)
        {
            var message = new StringBuilder(messageCapacity);
            Check(oskelin_emulator_enter((int)operation, 1, message, messageCapacity), message);
        }

        // Recorded only: its fault comes once capture is found running or not.
        public static void Record(Operation operation)
        {
            var message = new StringBuilder(messageCapacity);
            Check(oskelin_emulator_enter((int)operation, 0, message, messageCapacity), message);
        }

        public static void CheckFault(Operation operation)
        {
            var message = new StringBuilder(messageCapacity);
            Check(oskelin_emulator_check_fault((int)operation, message, messageCapacity), message);
        }

        public static void Register(IntPtr address)
        {
            oskelin_emulator_register(address);
        }

        public static void Forget()
        {
            oskelin_emulator_forget();
        }

        // A capture's plan, from the settings read now; the emulator's, kept
        // until the next start.
        public static IntPtr Begin()
        {
            var message = new StringBuilder(messageCapacity);
            IntPtr plan;
            Check(oskelin_emulator_begin(out plan, message, messageCapacity), message);
            return plan;
        }

        // The next step; `handedOver`: the frame of the step before reached the host.
        public static void Next(IntPtr plan, bool handedOver, out Step step)
        {
            oskelin_emulator_next(plan, handedOver ? 1 : 0, out step);
        }

        // The last capture thread's figures, for the tests' control.
        public static void LoopFigures(long allocatedBytes, long waits)
        {
            oskelin_emulator_loop_figures(allocatedBytes, waits);
        }

        static void Check(int done, StringBuilder message)
        {
            if (done != 1)
                throw new InvalidOperationException(message.ToString());
        }

        [DllImport(library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        static extern int oskelin_emulator_instance(StringBuilder message, int capacity);

        [DllImport(library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        static extern int oskelin_emulator_enter(int operation, int faults, StringBuilder message, int capacity);

        [DllImport(library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        static extern int oskelin_emulator_check_fault(int operation, StringBuilder message, int capacity);

        [DllImport(library, CallingConvention = CallingConvention.Cdecl)]
        static extern void oskelin_emulator_register(IntPtr address);

        [DllImport(library, CallingConvention = CallingConvention.Cdecl)]
        static extern void oskelin_emulator_forget();

        [DllImport(library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        static extern int oskelin_emulator_begin(out IntPtr plan, StringBuilder message, int capacity);

        [DllImport(library, CallingConvention = CallingConvention.Cdecl)]
        static extern void oskelin_emulator_next(IntPtr plan, int handedOver, out Step step);

        [DllImport(library, CallingConvention = CallingConvention.Cdecl)]
        static extern void oskelin_emulator_loop_figures(long allocatedBytes, long waits);

        [DllImport(library, CallingConvention = CallingConvention.Cdecl)]
        static extern void oskelin_emulator_on_reset(ResetFunction stop);
    }
}
