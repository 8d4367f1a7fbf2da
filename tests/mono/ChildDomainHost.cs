// A managed host that calls Dunvarre (through the example host's
// declarations, Dunvarre.cs) from a child application domain, as a host that
// runs plug-ins in domains of their own does. Every entry point must leave
// the calling thread in the domain it was called from; frames reach the
// callback made in that domain.
//
//   mono dunvarre-child-domain-host.exe
//
// Prints "child-domain-host: passed" and exits 0 when every call kept the
// caller's domain and frames arrived.
using System;
using System.Threading;

static class ChildDomainHost
{
    // Statics are per domain: these belong to the child domain.
    static readonly Dunvarre.FrameArrivedCallback onFrame = OnFrame;
    static readonly ManualResetEvent framesArrived = new ManualResetEvent(false);
    static int frames;

    static void OnFrame(IntPtr data, int length, int width, int height, int bits)
    {
        if (Interlocked.Increment(ref frames) == 3)
            framesArrived.Set();
    }

    static int Main()
    {
        AppDomain child = AppDomain.CreateDomain("dunvarre-child-domain-host");
        child.DoCallBack(CallEveryEntryPoint);
        object childFaults = child.GetData("faults");
        bool passed = childFaults is int && (int)childFaults == 0 &&
                      AppDomain.CurrentDomain.IsDefaultAppDomain();
        Console.WriteLine("child-domain-host: {0}", passed ? "passed" : "FAILED");
        return passed ? 0 : 1;
    }

    // Runs in the child domain.
    static void CallEveryEntryPoint()
    {
        AppDomain own = AppDomain.CurrentDomain;
        own.SetData("faults", 0);
        if (own.IsDefaultAppDomain())
            Fault(own, "the callback runs in the default domain");

        Call(own, "setFrameArrivedCallback", () => Dunvarre.setFrameArrivedCallback(onFrame));
        int result = 0;
        Call(own, "init", () => result = Dunvarre.init());
        if (result != 1)
            Fault(own, "init returned " + result);
        Call(own, "startCapture", Dunvarre.startCapture);
        if (!framesArrived.WaitOne(TimeSpan.FromSeconds(10)))
            Fault(own, "no frames arrived in this domain");
        Call(own, "stopCapture", Dunvarre.stopCapture);
        Call(own, "shutdown", Dunvarre.shutdown);
        Call(own, "setFrameArrivedCallback", () => Dunvarre.setFrameArrivedCallback(null));
        Console.WriteLine("child-domain-host: {0} frames, {1} faults", frames, own.GetData("faults"));
    }

    static void Call(AppDomain own, string name, Action entryPoint)
    {
        entryPoint();
        AppDomain now = AppDomain.CurrentDomain;
        if (!ReferenceEquals(now, own))
            Fault(own, name + " left the thread in the domain \"" + now.FriendlyName + "\"");
    }

    // Counted in the domain's own data, not in a static: code compiled
    // while the thread is in another domain would reach that domain's statics.
    static void Fault(AppDomain own, string what)
    {
        own.SetData("faults", (int)own.GetData("faults") + 1);
        Console.WriteLine("child-domain-host: " + what);
    }
}
