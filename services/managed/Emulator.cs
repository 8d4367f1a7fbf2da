// When the settings are read and which operations they make fail.
//
// fail-once arms the next call of each operation named to fail; it is armed
// again when a reading finds another settings text, not by the same text
// read again (at each start of capture, or at the next set-up).
//
// They are read by each instance() until one succeeds (the service's
// set-up) and again at each start of a capture thread. Bad settings at
// set-up make instance() throw, so the service is not set up and the next
// instance() reads them again; bad settings at a start make startCapture()
// throw, and capture does not start. Either way the settings in force before
// stay in force, and one line goes to standard error. Keys the settings do
// not give keep the format and rate the control set (by default 640x480, 24
// bits, 30 per second).
using System;

namespace vantel
{
    sealed class Emulator
    {
        readonly object gate = new object();
        bool setUp;
        Settings inForce;       // null: no settings, the service as it always was
        bool inForceRunning;    // a capture thread was given inForce's replay
        bool[] onceLeft = new bool[Settings.OperationCount];
        string armedText;       // the settings text whose fail-once onceLeft holds

        // instance(): reads the settings unless the service is set up.
        public void SetUp()
        {
            FrameFormat format;
            double rate;
            Service.Capture.ControlFormatAndRate(out format, out rate); // not under this gate: Start holds Capture's, then takes this
            lock (gate) {
                if (!setUp)
                    Replace(Read(format, rate));
            }
        }

        // instance() has succeeded: the service is set up.
        public void MarkSetUp()
        {
            lock (gate)
                setUp = true;
        }

        // Called by each operation once it is entered: throws when the
        // settings in force make this call of it fail.
        public void Enter(Operation operation)
        {
            lock (gate) {
                if (inForce == null)
                    return;
                bool fails = inForce.Fail[(int)operation] || onceLeft[(int)operation];
                onceLeft[(int)operation] = false;
                if (fails)
                    throw new InvalidOperationException(
                        "vantel.Oskelin: " + operation + " failed as the emulator's settings ask");
            }
        }

        // For a new capture thread: the settings read now, in force from here
        // on, or null without them. The settings before, whose capture
        // thread has ended, are freed.
        public Settings ForCapture(FrameFormat format, double rate)
        {
            lock (gate) {
                Settings settings = Read(format, rate);
                inForceRunning = false; // the thread that used them has ended
                Replace(settings);
                inForceRunning = true;
                return settings;
            }
        }

        // Back to a service that has not read its settings yet.
        public void Reset()
        {
            lock (gate) {
                setUp = false;
                if (!inForceRunning && inForce != null)
                    inForce.Dispose();
                inForce = null;
                inForceRunning = false;
                Array.Clear(onceLeft, 0, onceLeft.Length);
                armedText = null;
            }
        }

        // Settings read whole or not at all, the error said on standard error.
        static Settings Read(FrameFormat format, double rate)
        {
            try {
                return Settings.FromEnvironment(format, rate);
            } catch (SettingsError error) {
                Console.Error.WriteLine(error.Line);
                Console.Error.Flush();
                throw new InvalidOperationException(error.Line);
            }
        }

        // Under the gate: `settings` in force, and their fail-once armed
        // unless they are the text armed last. The replay of the settings
        // before is freed unless a capture thread may still use it; then it
        // is left to the collector.
        void Replace(Settings settings)
        {
            if (inForce != null && inForce != settings && !inForceRunning)
                inForce.Dispose();
            inForce = settings;
            inForceRunning = false;
            string text = settings == null ? null : settings.Text;
            if (text != armedText)
                onceLeft = settings == null ? new bool[Settings.OperationCount] : (bool[])settings.FailOnce.Clone();
            armedText = text;
        }
    }
}
