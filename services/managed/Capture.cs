// The capture thread of the managed service and the delivery of frames.
using System;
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
        // Blocking waits the running capture thread made in its frame loop
        // (the runtime may allocate natively in each), kept by that thread
        // alone and reported to the emulator at its end.
        long waitsThisRun;

        Thread thread;                  // the newest capture thread, until reaped
        volatile bool stopRequested;    // written under gate
        long generation;                // of the newest capture thread
        long finishedGeneration;        // of the newest that has ended
        int outsideStops;               // Stop() calls waiting for the thread's end

        public bool Deliver(IntPtr data, int length, int width, int height, int bits)
        {
            ProcessFrameFunction function = target;
            if (function == null)
                return false;
            function(data, length, width, height, bits);
            return true;
        }

        public bool HasTarget
        {
            get { return target != null; }
        }

        public void SetTarget(IntPtr address)
        {
            target = address == IntPtr.Zero
                ? null
                : (ProcessFrameFunction)Marshal.GetDelegateForFunctionPointer(
                      address, typeof(ProcessFrameFunction));
        }

        public void Start()
        {
            lock (gate) {
                if (OnCaptureThread()) {
                    Emulator.CheckFault(Operation.startCapture);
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
                        Emulator.CheckFault(Operation.startCapture);
                        return; // already capturing
                    }
                    // Until the thread has ended, or a delivery has taken the stop back.
                    while (finishedGeneration != generation && stopRequested)
                        WaitForTheThread();
                }
                // Throws, and nothing starts, when the emulator's settings are
                // bad or ask this start to fail.
                IntPtr plan = Emulator.Begin();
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

        // The plan's steps (the emulator's: waits, frames, and its end as a
        // device that went away, after which the next start begins anew)
        // until it ends or a stop comes.
        void Run(long ownGeneration, IntPtr plan)
        {
            try {
                long allocatedBefore = AllocatedBytesOfThisThread();
                waitsThisRun = 0;
                Step step;
                bool handedOver = false;
                while (!stopRequested) {
                    Emulator.Next(plan, handedOver, out step);
                    handedOver = false;
                    if (step.kind == Step.End)
                        break;
                    if (step.kind == Step.Wait) {
                        if (Wait(step.waitNanoseconds))
                            break;
                        continue;
                    }
                    try {
                        handedOver = Deliver(step.data, step.length, step.width, step.height, step.bits);
                    } catch (Exception) {
                        // Whatever a delivery raised must not end the host's process.
                    }
                }
                if (handedOver)
                    Emulator.Next(plan, true, out step); // the last frame counted too
                Emulator.LoopFigures(AllocatedBytesOfThisThread() - allocatedBefore, waitsThisRun);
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

        // Waits `nanoseconds`, or part of it, unless a stop comes first: true
        // when it came. The runtime's timed waits count whole milliseconds,
        // so a wait blocks for the whole ones but the last and yields the
        // processor for the rest; the plan gives what is left each time it
        // is asked.
        bool Wait(long nanoseconds)
        {
            const long nanosecondsPerMillisecond = 1000000;
            long milliseconds = nanoseconds / nanosecondsPerMillisecond - 1;
            if (milliseconds < 1) {
                Thread.Yield();
                return stopRequested;
            }
            ++waitsThisRun;
            return stopSignal.WaitOne((int)Math.Min(milliseconds, int.MaxValue));
        }
    }
}
