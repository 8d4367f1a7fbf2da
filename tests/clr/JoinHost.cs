// Managed code that uses Dunvarre.dll through P/Invoke in the runtime it runs
// in, as a .NET Framework host does: the library must join this runtime, not
// start one, and share the service's object with it. Run through the hosting
// API by dunvarre-join-host (join_host.cpp), since Wine 8's mscoree cannot
// start a managed .exe on this runtime.
//
// Run(<full path of Dunvarre.dll>), and RunInChildDomain the same from a
// child application domain, answer 1 when every check passed, or the number
// of the first that failed (2 and up), having written why.
using System;
using System.Runtime.InteropServices;
using System.Threading;
using vantel;

namespace Dunvarre.Tests
{
    public static class JoinHost
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate void FrameArrivedCallback(IntPtr data, int length, int width, int height, int bits);

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryW(string path);

        // The module loaded by its full path above is the one these bind to.
        [DllImport("Dunvarre.dll", CallingConvention = CallingConvention.Cdecl)]
        static extern int init();
        [DllImport("Dunvarre.dll", CallingConvention = CallingConvention.Cdecl)]
        static extern void setFrameArrivedCallback(FrameArrivedCallback callback);
        [DllImport("Dunvarre.dll", CallingConvention = CallingConvention.Cdecl)]
        static extern void startCapture();
        [DllImport("Dunvarre.dll", CallingConvention = CallingConvention.Cdecl)]
        static extern void stopCapture();
        [DllImport("Dunvarre.dll", CallingConvention = CallingConvention.Cdecl)]
        static extern void shutdown();

        // Held in a field for as long as the slot holds it.
        static readonly FrameArrivedCallback onFrame = OnFrame;
        static int frames;
        static int framesOnCallerThread;
        static int framesOffCaptureThread;
        static int wrongFrames;
        static Thread caller;

        static void OnFrame(IntPtr data, int length, int width, int height, int bits)
        {
            if (data == IntPtr.Zero || length != width * height * 3 || width != 640 || height != 480)
                Interlocked.Increment(ref wrongFrames);
            if (Thread.CurrentThread == caller)
                Interlocked.Increment(ref framesOnCallerThread);
            if (Thread.CurrentThread.Name != "vantel.Oskelin capture")
                Interlocked.Increment(ref framesOffCaptureThread);
            Interlocked.Increment(ref frames);
        }

        // From a child application domain, as a host that runs plug-ins in
        // domains of their own: each entry point leaves the thread in that
        // domain, and frames reach the callback made there. (The child has
        // its own copy of the service's assembly; the library's is the
        // default domain's.) 1 when all held, else the first failed check.
        public static int RunInChildDomain(string libraryPath)
        {
            try {
                AppDomain child = AppDomain.CreateDomain("dunvarre-join-host-child");
                child.SetData("library", libraryPath);
                child.SetData("result", 10);
                child.DoCallBack(CallFromChildDomain);
                if (!AppDomain.CurrentDomain.IsDefaultAppDomain())
                    return Failed(11, "the host's thread did not come back to the default domain");
                return (int)child.GetData("result");
            } catch (Exception e) {
                return Failed(9, e.ToString());
            }
        }

        // Runs in the child domain: its statics are the child's.
        static void CallFromChildDomain()
        {
            AppDomain own = AppDomain.CurrentDomain;
            Func<string, int, bool> keptDomain = (call, check) => {
                if (ReferenceEquals(AppDomain.CurrentDomain, own))
                    return true;
                own.SetData("result", Failed(check, call + " left the thread in another domain"));
                return false;
            };
            if (LoadLibraryW((string)own.GetData("library")) == IntPtr.Zero) {
                own.SetData("result", Failed(2, "cannot load Dunvarre.dll"));
                return;
            }
            setFrameArrivedCallback(onFrame);
            int result = init();
            if (!keptDomain("init", 12))
                return;
            if (result != 1) {
                own.SetData("result", Failed(3, "init returned 0"));
                return;
            }
            startCapture();
            if (!keptDomain("startCapture", 13))
                return;
            for (int waited = 0; Volatile.Read(ref frames) < 3; waited += 5) {
                if (waited > 20000) {
                    own.SetData("result", Failed(5, "fewer than 3 frames within 20 s in the child domain"));
                    return;
                }
                Thread.Sleep(5);
            }
            stopCapture();
            if (!keptDomain("stopCapture", 14))
                return;
            shutdown();
            if (!keptDomain("shutdown", 15))
                return;
            setFrameArrivedCallback(null);
            Console.WriteLine("JoinHost: " + frames + " frames in a child domain");
            own.SetData("result", 1);
        }

        static int Failed(int check, string why)
        {
            Console.Error.WriteLine("JoinHost: " + why);
            return check;
        }

        public static int Run(string libraryPath)
        {
            try {
                caller = Thread.CurrentThread;
                OskelinControl.reset(); // the host's own use of the service comes first
                if (LoadLibraryW(libraryPath) == IntPtr.Zero)
                    return Failed(2, "cannot load " + libraryPath);
                setFrameArrivedCallback(onFrame);
                if (init() != 1)
                    return Failed(3, "init returned 0");
                // The library called the service this host sees: one runtime,
                // one assembly, one object.
                if (Array.IndexOf(OskelinControl.calls(), Operation.setProcessFrameCallback) < 0)
                    return Failed(4, "the library registered with another service object than the host's");
                startCapture();
                for (int waited = 0; Volatile.Read(ref frames) < 3; waited += 5) {
                    if (waited > 20000)
                        return Failed(5, "fewer than 3 frames within 20 s");
                    Thread.Sleep(5);
                }
                stopCapture();
                int atStop = Volatile.Read(ref frames);
                Thread.Sleep(200);
                if (Volatile.Read(ref frames) != atStop)
                    return Failed(6, "frames after stopCapture");
                if (framesOnCallerThread != 0 || framesOffCaptureThread != 0)
                    return Failed(7, "a frame arrived on another thread than the service's capture thread");
                if (wrongFrames != 0)
                    return Failed(8, "a frame with other values than the default format's");
                shutdown();
                setFrameArrivedCallback(null);
                Console.WriteLine("JoinHost: " + atStop + " frames through P/Invoke");
                return 1;
            } catch (Exception e) {
                return Failed(9, e.ToString());
            }
        }
    }
}
