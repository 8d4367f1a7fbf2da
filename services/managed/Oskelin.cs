// vantel.Oskelin, the managed capture service, as the assembly Oskelin 1.0.0.0.
// It runs the emulated device both stand-ins share (Emulator.cs), and
// behaves as the native stand-in service does:
//
// - instance() yields the one process-wide object.
// - After startCapture() it delivers frames from its own capture thread at a
//   steady pace (default 640x480, 24 bits packed RGB, 30 frames per second,
//   a moving test pattern) to the function whose address was registered
//   last, until stopCapture() or shutdown(). No frame goes anywhere before a
//   registration. The frame buffer is unmanaged memory that never moves and
//   is reused: a frame costs one call through one delegate, made when the
//   address was registered.
// - stopCapture() returns once the last delivery has finished; called from
//   inside a delivery it returns at once and the capture thread ends when
//   that delivery returns. startCapture() from inside a delivery takes back
//   a stop asked for inside it (capture goes on), but never a stop that a
//   caller on another thread is waiting for.
// - shutdown() stops capture and forgets the registered address; the object
//   stays usable.
using System;
using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Oskelin")]
[assembly: AssemblyDescription("The vantel.Oskelin image-frame capture service")]
[assembly: AssemblyVersion("1.0.0.0")]
// The tests' control (OskelinControl.cs) is an assembly of its own, never
// installed; it reaches the state below through this grant.
[assembly: InternalsVisibleTo("OskelinControl")]

namespace vantel
{
    public sealed class Oskelin
    {
        static readonly Oskelin theObject = new Oskelin();

        Oskelin()
        {
        }

        public static Oskelin instance()
        {
            Emulator.Instance();
            return theObject;
        }

        // `address` is a ProcessFrameFunction as a pointer-sized integer; 0 forgets it.
        public void setProcessFrameCallback(IntPtr address)
        {
            Emulator.Enter(Operation.setProcessFrameCallback);
            Service.Capture.SetTarget(address);
            Emulator.Register(address);
        }

        public void startCapture()
        {
            Emulator.Record(Operation.startCapture);
            Service.Capture.Start();
        }

        public void stopCapture()
        {
            Emulator.Enter(Operation.stopCapture);
            Service.Capture.Stop();
        }

        public void shutdown()
        {
            Emulator.Enter(Operation.shutdown);
            Service.Capture.Stop();
            Service.Capture.SetTarget(IntPtr.Zero);
            Emulator.Forget();
        }
    }

    // The service's one set of state, shared by the operations and the control.
    static class Service
    {
        internal static readonly Capture Capture = new Capture();
    }
}
