// What one capture thread delivers and how: its frames, its pace and the
// faults the settings ask for. Made at each start of capture, from the
// settings read then, or, without settings, from the format and rate the
// control set (the moving bars, no faults: the service as it always was).
using System;

namespace vantel
{
    sealed class CapturePlan
    {
        public FrameSource Source;
        public double Rate;          // frames per second; 0: unpaced
        public uint Burst = 1;       // frames back to back, then a pause as long
        public uint DropEvery;       // every Nth frame not delivered; 0: none
        public uint StallEvery;      // before every Nth frame a wait of StallMilliseconds
        public int StallMilliseconds;
        public long StopAfter;       // delivery ends after this many frames; 0: never

        // Used only while no capture thread runs: the pattern is then free to replace.
        public static CapturePlan Make(Settings settings, FrameFormat format, double rate, KeptPattern pattern)
        {
            var plan = new CapturePlan();
            if (settings == null) {
                plan.Source = pattern.Get(PatternKind.bars, format, 0, 0);
                plan.Rate = rate;
                return plan;
            }
            if (settings.Replay != null) {
                pattern.Release();
                settings.Replay.Loop = settings.Loop;
                plan.Source = settings.Replay;
            } else {
                int colour = settings.Red << 16 | settings.Green << 8 | settings.Blue;
                plan.Source = pattern.Get(settings.Pattern, settings.Format, colour, settings.ResizeEvery);
            }
            plan.Rate = settings.Rate;
            plan.Burst = settings.Burst > 0 ? (uint)settings.Burst : 1;
            plan.DropEvery = (uint)settings.DropEvery;
            plan.StallEvery = (uint)settings.StallEvery;
            plan.StallMilliseconds = settings.StallMilliseconds;
            plan.StopAfter = settings.StopAfter;
            return plan;
        }
    }
}
