// Which operations of the service were called and with which addresses, and
// which are to fail: the service's side of the control surface.
using System;
using System.Collections.Generic;

namespace vantel
{
    // Numbered as services/emulator/include/vantel/oskelin_operations.h lists
    // them; the tests' control of this service checks the two agree whole
    // (OskelinControl.operations).
    public enum Operation { instance, setProcessFrameCallback, startCapture, stopCapture, shutdown }

    sealed class CallRecord
    {
        const int recordLimit = 4096;

        readonly object gate = new object();
        readonly Queue<Operation> calls = new Queue<Operation>();
        readonly Queue<long> addresses = new Queue<long>();
        readonly bool[] failing = new bool[Enum.GetValues(typeof(Operation)).Length];

        // Notes a call of `operation`; throws when a failure of it was asked for.
        public void Enter(Operation operation)
        {
            lock (gate) {
                KeepBounded(calls, operation);
                if (failing[(int)operation]) {
                    failing[(int)operation] = false;
                    throw new InvalidOperationException("vantel.Oskelin: operation failed on request");
                }
            }
        }

        public void Registered(IntPtr address)
        {
            lock (gate)
                KeepBounded(addresses, address.ToInt64());
        }

        public void FailNext(Operation operation)
        {
            lock (gate)
                failing[(int)operation] = true;
        }

        public Operation[] Calls()
        {
            lock (gate)
                return calls.ToArray();
        }

        public long[] Addresses()
        {
            lock (gate)
                return addresses.ToArray();
        }

        public void Clear()
        {
            lock (gate) {
                calls.Clear();
                addresses.Clear();
                Array.Clear(failing, 0, failing.Length);
            }
        }

        static void KeepBounded<T>(Queue<T> entries, T entry)
        {
            if (entries.Count == recordLimit)
                entries.Dequeue();
            entries.Enqueue(entry);
        }
    }
}
