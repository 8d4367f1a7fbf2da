// The capture thread of the managed service and the delivery of frames.
using System;
using System.Diagnostics;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;

namespace vantel
{
    // The function the service calls once per frame, with the C calling
    // convention: data, length, width, height, bits.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void ProcessFrameFunction(IntPtr data, int length, int width, int height, int bits);

    sealed class Capture
    {
        const double defaultFrameRate = 30.0;
        // How often a wait for the capture thread's end looks whether it has
        // ended without saying so (see NoteSilentEnd).
        const int silentEndCheckMilliseconds = 50;

        // Guards everything below that is not volatile or set with Interlocked.
        readonly object gate = new object();
        // Set while a stop is requested, so that a paced wait ends at once.
        readonly ManualResetEvent stopSignal = new ManualResetEvent(false);

        // The delegate over the registered address: made once per
        // registration, read once per frame.
        volatile ProcessFrameFunction target;
        long delivered;
        // Managed heap bytes the last capture thread that ended allocated in
        // its frame loop, from its start to its stop.
        long loopAllocatedBytes;
        // Blocking waits the last capture thread that ended made in its frame
        // loop (the runtime may allocate natively in each), and the count of
        // the running one, kept by that thread alone.
        long loopWaits;
        long waitsThisRun;

        Thread thread;                  // the newest capture thread, until reaped
        volatile bool stopRequested;    // written under gate
        long generation;                // of the newest capture thread
        long finishedGeneration;        // of the newest that has ended
        int outsideStops;               // Stop() calls waiting for the thread's end
        FrameFormat format = FrameFormat.Default;
        double rate = defaultFrameRate;
        readonly KeptPattern pattern = new KeptPattern(); // used only while no capture thread runs

        public bool Deliver(IntPtr data, int length, int width, int height, int bits)
        {
            ProcessFrameFunction function = target;
            if (function == null)
                return false;
            function(data, length, width, height, bits);
            return true;
        }

        public void SetTarget(IntPtr address)
        {
            target = address == IntPtr.Zero
                ? null
                : (ProcessFrameFunction)Marshal.GetDelegateForFunctionPointer(
                      address, typeof(ProcessFrameFunction));
        }

        public long Delivered
        {
            get { return Interlocked.Read(ref delivered); }
        }

        public long LoopAllocatedBytes
        {
            get { return Interlocked.Read(ref loopAllocatedBytes); }
        }

        public long LoopWaits
        {
            get { return Interlocked.Read(ref loopWaits); }
        }

        public void SetFormat(FrameFormat newFormat)
        {
            TestPattern.FrameLength(newFormat); // throws for a format no frame can have
            lock (gate)
                format = newFormat;
        }

        public void SetRate(double framesPerSecond)
        {
            if (!(framesPerSecond >= 0.0) || double.IsInfinity(framesPerSecond))
                throw new ArgumentOutOfRangeException(
                    "framesPerSecond", "frame rate must be a finite number, 0 or more");
            lock (gate)
                rate = framesPerSecond;
        }

        // The format and rate the control set, which settings without
        // width, height, bits or rate keep.
        public void ControlFormatAndRate(out FrameFormat controlFormat, out double controlRate)
        {
            lock (gate) {
                controlFormat = format;
                controlRate = rate;
            }
        }

        public void RestoreDefaults()
        {
            lock (gate) {
                format = FrameFormat.Default;
                rate = defaultFrameRate;
            }
        }

        public void Start()
        {
            lock (gate) {
                if (OnCaptureThread()) {
                    Service.Emulator.Enter(Operation.startCapture);
                    // From inside a delivery: cancel a stop asked for in it. A
                    // stop that a caller outside is waiting for is not
                    // cancelled: that caller relies on no delivery running
                    // once it returns.
                    if (outsideStops == 0) {
                        stopRequested = false;
                        stopSignal.Reset();
                        Monitor.PulseAll(gate);
                    }
                    return;
                }
                // A thread that has ended, on request or by leaving early, is
                // reaped first: only one still running means capture is on.
                for (ReapFinished(); thread != null; ReapFinished()) {
                    if (!stopRequested) {
                        Service.Emulator.Enter(Operation.startCapture);
                        return; // already capturing
                    }
                    // Until the thread has ended, or a delivery has taken the stop back.
                    while (finishedGeneration != generation && stopRequested)
                        WaitForTheThread();
                }
                // Throws, and nothing starts, when the emulator's settings are
                // bad or ask this start to fail.
                Settings settings = Service.Emulator.ForCapture(format, rate);
                Service.Emulator.Enter(Operation.startCapture);
                CapturePlan plan = CapturePlan.Make(settings, format, rate, pattern);
                stopRequested = false;
                stopSignal.Reset();
                long newGeneration = generation + 1;
                var captureThread = new Thread(() => Run(newGeneration, plan));
                captureThread.IsBackground = true; // never keeps the host's process alive
                captureThread.Name = "vantel.Oskelin capture";
                captureThread.Start();
                thread = captureThread;
                generation = newGeneration;
                Monitor.PulseAll(gate); // another Start() waiting for the old thread returns: capture is on
            }
        }

        // Returns once no delivery of the capture thread is running, except
        // when called from inside one: then the thread ends as soon as it returns.
        public void Stop()
        {
            lock (gate) {
                if (thread == null)
                    return;
                stopRequested = true;
                stopSignal.Set();
                if (OnCaptureThread())
                    return;
                long awaited = generation;
                ++outsideStops;
                try {
                    for (NoteSilentEnd(); finishedGeneration < awaited; NoteSilentEnd())
                        WaitForTheThread();
                } finally {
                    --outsideStops;
                }
                ReapFinished();
            }
        }

        bool OnCaptureThread()
        {
            return thread != null && Thread.CurrentThread == thread;
        }

        // Joins a capture thread that has ended: it has announced its end,
        // and its last step after that is to return, or it is gone. So this
        // waits on nothing that needs the gate.
        void ReapFinished()
        {
            NoteSilentEnd();
            if (thread != null && finishedGeneration == generation) {
                thread.Join();
                thread = null;
            }
        }

        // Under the gate, until the capture thread announces a change, or
        // for a while: a thread that leaves without its finally announces
        // nothing.
        void WaitForTheThread()
        {
            Monitor.Wait(gate, silentEndCheckMilliseconds);
            NoteSilentEnd();
        }

        // Counts the newest capture thread as ended when it is gone without
        // having announced it. That is how a host callback ends it (it calls
        // pthread_exit, or is cancelled; an interpreter that is finalising
        // does so on the thread that calls into it): the forced unwind passes
        // the native frames, but the unwinder has no information on the
        // managed ones and reports the end of the stack at the first of them,
        // where the C library ends the thread. No managed finally or catch
        // runs, and the unwind cannot be made to pass them; the runtime's own
        // clean-up at the thread's exit marks it stopped. Waiting for the
        // announcement would wait for ever.
        void NoteSilentEnd()
        {
            if (thread != null && finishedGeneration != generation && !thread.IsAlive)
                finishedGeneration = generation;
        }

        // Frames until a stop; or until the plan's frames end (a replay
        // played once) or its stop-after count is reached, as a device that
        // went away: the thread then ends, and the next start begins anew.
        void Run(long ownGeneration, CapturePlan plan)
        {
            try {
                bool paced = plan.Rate > 0.0;
                // A group of Burst frames every Burst periods; one frame a period by default.
                long groupPeriod = paced ? (long)(Stopwatch.Frequency / plan.Rate) * plan.Burst : 0;
                long due = Stopwatch.GetTimestamp();
                long handedOver = 0;
                long allocatedBefore = AllocatedBytesOfThisThread();
                waitsThisRun = 0;
                for (uint number = 0;; ++number) {
                    if (paced && number % plan.Burst == 0) {
                        due += groupPeriod;
                        if (WaitUntil(due))
                            break;
                        long now = Stopwatch.GetTimestamp();
                        if (now - due > groupPeriod)
                            due = now; // a slow host fell behind: keep the pace, no burst to catch up
                    } else if (stopRequested) {
                        break;
                    }
                    if (plan.StallEvery != 0 && (number + 1) % plan.StallEvery == 0 &&
                        WaitUntil(Stopwatch.GetTimestamp() + plan.StallMilliseconds * Stopwatch.Frequency / 1000))
                        break;
                    if (plan.DropEvery != 0 && (number + 1) % plan.DropEvery == 0)
                        continue; // not delivered: the number moves on all the same
                    FrameView frame;
                    if (!plan.Source.Frame(number, out frame))
                        break;
                    try {
                        if (Deliver(frame.data, frame.length, frame.format.width, frame.format.height,
                                    frame.format.bits)) {
                            Interlocked.Increment(ref delivered);
                            ++handedOver;
                        }
                    } catch (Exception) {
                        // Whatever a delivery raised must not end the host's process.
                    }
                    if (plan.StopAfter != 0 && handedOver >= plan.StopAfter)
                        break;
                }
                Interlocked.Exchange(ref loopAllocatedBytes, AllocatedBytesOfThisThread() - allocatedBefore);
                Interlocked.Exchange(ref loopWaits, waitsThisRun);
            } catch (Exception) {
                // Nor may anything else on this thread.
            } finally {
                lock (gate) {
                    finishedGeneration = ownGeneration;
                    Monitor.PulseAll(gate);
                }
            }
        }

        // The managed heap bytes the calling thread has allocated, or 0 on a
        // runtime without the count: a method the runtime lacks fails when
        // the method calling it is compiled, so that call is apart and
        // guarded, and capture goes on without the figure.
        static long AllocatedBytesOfThisThread()
        {
            try {
                return ReadAllocatedBytesOfThisThread();
            } catch (MissingMethodException) {
                return 0;
            }
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        static long ReadAllocatedBytesOfThisThread()
        {
            return GC.GetAllocatedBytesForCurrentThread();
        }

        // Sleeps until the timestamp `due`; true when a stop was requested first.
        bool WaitUntil(long due)
        {
            for (;;) {
                if (stopRequested)
                    return true;
                long left = due - Stopwatch.GetTimestamp();
                if (left <= 0)
                    return false;
                // Rounded up: waking a little late costs no drift, since the
                // next frame is due one period after this one was due.
                long milliseconds = (left * 1000 + Stopwatch.Frequency - 1) / Stopwatch.Frequency;
                ++waitsThisRun;
                stopSignal.WaitOne((int)Math.Min(milliseconds, int.MaxValue));
            }
        }
    }
}
