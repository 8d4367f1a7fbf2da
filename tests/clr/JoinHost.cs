// Managed code that uses Dunvarre.dll through P/Invoke in the runtime it runs
// in, as a .NET Framework host does: the library must join this runtime, not
// start one, and share the service's object with it. Run through the hosting
// API by dunvarre-join-host (join_host.cpp), since Wine 8's mscoree cannot
// start a managed .exe on this runtime.
//
// Run(<full path of Dunvarre.dll>), and RunInChildDomain the same from a
// child application domain, answer 1 when every check passed, or the number
// of the first that failed (2 and up), having written why. The other public
// methods are the probes of what docs/windows.md tells .NET hosts (each says
// what it shows); they answer the same way.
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
            // The library's service object is the default domain's: the
            // child's own copy of the assembly saw no registration.
            if (OskelinControl.registered()) {
                own.SetData("result", Failed(16, "the library registered with the child domain's Oskelin"));
                return;
            }
            startCapture();
            if (!keptDomain("startCapture", 13))
                return;
            int reached = FramesReach(3, 5);
            if (reached != 1) {
                own.SetData("result", reached);
                return;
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

        // A child domain unloaded after its capture was stopped and its
        // callback taken out of the slot: the default domain then opens the
        // service again and captures, with a callback of its own.
        public static int RunAndUnloadChildDomain(string libraryPath)
        {
            try {
                AppDomain child = AppDomain.CreateDomain("dunvarre-join-host-unloaded");
                child.SetData("library", libraryPath);
                child.SetData("result", 10);
                child.DoCallBack(CallFromChildDomain); // stops, shuts down, empties the slot
                int result = (int)child.GetData("result");
                if (result != 1)
                    return result;
                AppDomain.Unload(child);
                if (init() != 1) // the child's shutdown forgot the registration
                    return Failed(3, "init returned 0 after the child domain was unloaded");
                return CaptureAFewFrames(onFrame, 20);
            } catch (Exception e) {
                return Failed(9, e.ToString());
            }
        }

        // The wrong order, a probe: the child domain whose delegate is in the
        // slot unloaded while frames run, then capture stopped from the
        // default domain (which hung or crashed under Wine's runtime).
        public static int RunUnloadWhileCapturing(string libraryPath)
        {
            try {
                AppDomain child = AppDomain.CreateDomain("dunvarre-join-host-capturing");
                child.SetData("library", libraryPath);
                child.DoCallBack(StartFromChildDomain);
                Thread.Sleep(300);
                AppDomain.Unload(child);
                stopCapture();
                return 1;
            } catch (Exception e) {
                return Failed(9, e.ToString());
            }
        }

        static void StartFromChildDomain()
        {
            LoadLibraryW((string)AppDomain.CurrentDomain.GetData("library"));
            setFrameArrivedCallback(onFrame);
            init();
            startCapture();
        }

        // A callback that throws on every frame: under Wine's runtime the
        // process went on, frames kept coming and stop returned. (On .NET
        // Framework an exception escaping a reverse P/Invoke ends the process.)
        static readonly FrameArrivedCallback throwing = Throwing;
        static void Throwing(IntPtr data, int length, int width, int height, int bits)
        {
            Interlocked.Increment(ref frames);
            throw new InvalidOperationException("a callback that throws");
        }

        public static int RunThrowingCallback(string libraryPath)
        {
            try {
                int opened = Open(libraryPath);
                if (opened != 1)
                    return opened;
                int result = CaptureAFewFrames(throwing, 20);
                Console.WriteLine("JoinHost: " + frames + " frames into a callback that throws");
                return result;
            } catch (Exception e) {
                return Failed(9, e.ToString());
            }
        }

        // A delegate made with `new` over a static method and held by
        // nothing, collections forced: on Mono frames still reach it, so a
        // test on Mono cannot show a host's missing reference (on .NET
        // Framework the delegate is collected and the next frame calls freed
        // code).
        public static int RunUnheldStaticDelegate(string libraryPath)
        {
            try {
                int opened = Open(libraryPath);
                if (opened != 1)
                    return opened;
                setFrameArrivedCallback(new FrameArrivedCallback(OnFrame));
                for (int i = 0; i < 3; ++i) {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
                startCapture();
                int result = FramesReach(20, 17);
                stopCapture();
                setFrameArrivedCallback(null);
                Console.WriteLine("JoinHost: " + frames + " frames through a delegate nothing holds");
                return result;
            } catch (Exception e) {
                return Failed(9, e.ToString());
            }
        }

        // Capture stopped at the end of the process: from AppDomain.ProcessExit
        // (`processExit`), or from a finalizer (`finalizer`, which hung the
        // exit under Wine's runtime). Returns with capture running.
        sealed class StopsInFinalizer
        {
            ~StopsInFinalizer()
            {
                stopCapture();
            }
        }

        public static int RunStopAtProcessExit(string libraryPath)
        {
            return StartAndLeave(libraryPath, () => AppDomain.CurrentDomain.ProcessExit += (sender, e) => {
                stopCapture();
                setFrameArrivedCallback(null);
            });
        }

        public static int RunStopInFinalizer(string libraryPath)
        {
            return StartAndLeave(libraryPath, () => new StopsInFinalizer());
        }

        static int StartAndLeave(string libraryPath, Action atEnd)
        {
            try {
                setFrameArrivedCallback(onFrame);
                int opened = Open(libraryPath);
                if (opened != 1)
                    return opened;
                atEnd();
                startCapture();
                return FramesReach(3, 5);
            } catch (Exception e) {
                return Failed(9, e.ToString());
            }
        }

        // The library loaded by its path and init returning 1: 1, or the
        // failed check.
        static int Open(string libraryPath)
        {
            if (LoadLibraryW(libraryPath) == IntPtr.Zero)
                return Failed(2, "cannot load " + libraryPath);
            return init() == 1 ? 1 : Failed(3, "init returned 0");
        }

        // `count` more frames within 20 s: 1, or `check`.
        static int FramesReach(int count, int check)
        {
            int target = Volatile.Read(ref frames) + count;
            for (int waited = 0; Volatile.Read(ref frames) < target; waited += 5) {
                if (waited > 20000)
                    return Failed(check, "fewer than " + count + " frames within 20 s");
                Thread.Sleep(5);
            }
            return 1;
        }

        // `callback` in the slot, capture started until `count` frames came,
        // stopped, the slot emptied: 1, or the failed check.
        static int CaptureAFewFrames(FrameArrivedCallback callback, int count)
        {
            setFrameArrivedCallback(callback);
            startCapture();
            int result = FramesReach(count, 17);
            stopCapture();
            setFrameArrivedCallback(null);
            return result;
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
                OskelinControl.registered(); // the host's own use of the service comes first
                setFrameArrivedCallback(onFrame);
                int opened = Open(libraryPath);
                if (opened != 1)
                    return opened;
                // The library called the service this host sees: one runtime,
                // one assembly, one object.
                if (!OskelinControl.registered())
                    return Failed(4, "the library registered with another service object than the host's");
                startCapture();
                int reached = FramesReach(3, 5);
                if (reached != 1)
                    return reached;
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
