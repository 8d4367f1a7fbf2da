// A managed host for Dunvarre: a C# program, run with Mono, that calls the
// library's five C functions through P/Invoke (declared in Dunvarre.cs) and
// receives frames through a delegate. With the library built for the managed
// service, the service runs in this same runtime.
//
//   mono dunvarre-csharp-host.exe
//
// Exits 0, after the line "csharp-host: received ...", once it has received a
// few frames whose five values fit together.
using System;
using System.Threading;

static class DunvarreHost
{
    const int wanted = 5;

    // The library keeps only the native address of the delegate: this field
    // keeps the delegate itself alive for as long as frames may come.
    static readonly Dunvarre.FrameArrivedCallback onFrame = OnFrame;

    static int frames;
    static int wellFormed;
    static int lastWidth, lastHeight, lastBits, lastLength;
    static readonly ManualResetEvent enough = new ManualResetEvent(false);

    // Runs on the capture service's thread; `data` is valid during the call only.
    static void OnFrame(IntPtr data, int length, int width, int height, int bits)
    {
        if (data != IntPtr.Zero && width > 0 && height > 0 && bits > 0 &&
            length == width * height * ((bits + 7) / 8))
            Interlocked.Increment(ref wellFormed);
        lastWidth = width;
        lastHeight = height;
        lastBits = bits;
        lastLength = length;
        if (Interlocked.Increment(ref frames) == wanted)
            enough.Set();
    }

    static int Main()
    {
        Dunvarre.setFrameArrivedCallback(onFrame);
        if (Dunvarre.init() != 1) {
            Console.Error.WriteLine("csharp-host: init returned 0");
            return 1;
        }
        Dunvarre.startCapture();
        bool received = enough.WaitOne(TimeSpan.FromSeconds(10));
        Dunvarre.stopCapture(); // no delivery runs after this returns
        Dunvarre.shutdown();
        Dunvarre.setFrameArrivedCallback(null);

        bool passed = received && wellFormed == frames;
        Console.WriteLine("csharp-host: {0}: {1} frames, {2} well formed, last {3}x{4}, {5} bits, {6} bytes",
                          passed ? "received" : "FAILED", frames, wellFormed, lastWidth, lastHeight,
                          lastBits, lastLength);
        return passed ? 0 : 1;
    }
}
