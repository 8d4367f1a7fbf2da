// The emulator's frame sources: the moving bars, the frame counter, the still
// gradient and the solid colour, and the switch between two geometries
// (resize-every). Every source is painted when it is made; a frame costs at
// most the redraw of the counter's digits that changed, so the service is
// never what limits a host's rate.
using System;
using System.Runtime.InteropServices;

namespace vantel
{
    // Where the frames of one capture thread come from.
    abstract class FrameSource : IDisposable
    {
        // The frame numbered `number` since the start of capture (the first
        // is 0). False when there is none: a replay played once has come to
        // its end.
        public abstract bool Frame(uint number, out IntPtr data, out int length, out FrameFormat format);

        public virtual void Dispose()
        {
        }
    }

    // Unmanaged memory that never moves, freed by Dispose or, failing that,
    // by the collector.
    sealed class NativeBuffer : IDisposable
    {
        public IntPtr Address { get; private set; }
        public readonly int Length;

        public NativeBuffer(int length)
        {
            Length = length;
            Address = Marshal.AllocHGlobal(new IntPtr(Math.Max(length, 1)));
        }

        public void Fill(byte value)
        {
            var row = new byte[Math.Min(Length, 1 << 16)];
            for (int i = 0; i < row.Length; ++i)
                row[i] = value;
            for (int at = 0; at < Length; at += row.Length)
                Marshal.Copy(row, 0, At(at), Math.Min(row.Length, Length - at));
        }

        public IntPtr At(long offset)
        {
            return new IntPtr(Address.ToInt64() + offset);
        }

        ~NativeBuffer()
        {
            Free();
        }

        public void Dispose()
        {
            Free();
            GC.SuppressFinalize(this);
        }

        void Free()
        {
            if (Address != IntPtr.Zero)
                Marshal.FreeHGlobal(Address);
            Address = IntPtr.Zero;
        }
    }

    // The grey value of an RGB colour, as both services compute it.
    static class Luma
    {
        public static int Of(int r, int g, int b)
        {
            return (77 * r + 150 * g + 29 * b) >> 8;
        }
    }

    sealed class MovingBars : FrameSource
    {
        readonly TestPattern pattern;

        public MovingBars(FrameFormat format)
        {
            pattern = new TestPattern(format);
        }

        public override bool Frame(uint number, out IntPtr data, out int length, out FrameFormat format)
        {
            data = pattern.Frame(number);
            length = pattern.Length;
            format = pattern.Format;
            return true;
        }

        public override void Dispose()
        {
            pattern.Dispose();
        }
    }

    // One picture for every frame: the gradient or the solid colour.
    sealed class StillPicture : FrameSource
    {
        readonly NativeBuffer picture;
        readonly FrameFormat format;

        StillPicture(FrameFormat format, Func<int, int, int[]> colourAt)
        {
            this.format = format;
            int pixelBytes = TestPattern.PixelBytes(format);
            picture = new NativeBuffer(TestPattern.FrameLength(format));
            var row = new byte[format.width * pixelBytes];
            for (int y = 0; y < format.height; ++y) {
                for (int x = 0; x < format.width; ++x) {
                    int[] pixel = colourAt(x, y); // R, G, B, the 8-bit grey, the 16-bit grey
                    TestPattern.WritePixel(row, x * pixelBytes, pixelBytes, pixel[0], pixel[1], pixel[2],
                                           pixel[3], pixel[4]);
                }
                Marshal.Copy(row, 0, picture.At((long)y * row.Length), row.Length);
            }
        }

        // R across, G down, B = 255 - R; grey: the ramp across, at 8 or 16 bits.
        public static StillPicture Gradient(FrameFormat format)
        {
            int w = format.width, h = format.height;
            var pixel = new int[5];
            return new StillPicture(format, (x, y) => {
                pixel[0] = w == 1 ? 0 : (int)(x * 255L / (w - 1));
                pixel[1] = h == 1 ? 0 : (int)(y * 255L / (h - 1));
                pixel[2] = 255 - pixel[0];
                pixel[3] = pixel[0];                                  // grey 8: the ramp across
                pixel[4] = w == 1 ? 0 : (int)(x * 65535L / (w - 1)); // grey 16
                return pixel;
            });
        }

        public static StillPicture Solid(FrameFormat format, byte r, byte g, byte b)
        {
            int grey = Luma.Of(r, g, b);
            var pixel = new[] {(int)r, g, b, grey, grey * 257};
            return new StillPicture(format, (x, y) => pixel);
        }

        public override bool Frame(uint number, out IntPtr data, out int length, out FrameFormat format)
        {
            data = picture.Address;
            length = picture.Length;
            format = this.format;
            return true;
        }

        public override void Dispose()
        {
            picture.Dispose();
        }
    }

    // A white frame with its number in black digits from a 3x5 font scaled
    // by s = max(1, height / 15), digit i's cell at column s + 4 s i, row s,
    // and the number as little-endian uint32 in bytes 0..3. Only the digits
    // that differ from the frame before are redrawn.
    sealed class FrameCounter : FrameSource
    {
        const int maxDigits = 10; // of a uint32
        const int blank = 10;     // a cell with no digit in it

        // Each digit's five rows, three columns each, 1 = black; the top bit is the left column.
        static readonly int[,] glyphs = {
            {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
            {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

        readonly NativeBuffer frame;
        readonly FrameFormat format;
        readonly int pixelBytes, rowBytes, scale;
        // The row of a cell for each of the eight column patterns, cut to the frame's width.
        readonly byte[][] cellRows = new byte[8][];
        readonly byte[] shown = new byte[maxDigits]; // the digits drawn now, blank where none
        readonly byte[] wanted = new byte[maxDigits];
        readonly byte[] underNumber = new byte[4];   // bytes 0..3 as the digits left them

        public FrameCounter(FrameFormat format)
        {
            this.format = format;
            pixelBytes = TestPattern.PixelBytes(format);
            rowBytes = format.width * pixelBytes;
            scale = Math.Max(1, format.height / 15);
            frame = new NativeBuffer(TestPattern.FrameLength(format));
            frame.Fill(255);
            int cellPixels = (int)Math.Min(3L * scale, format.width);
            for (int columns = 0; columns < 8; ++columns) {
                var row = new byte[cellPixels * pixelBytes];
                for (int x = 0; x < cellPixels; ++x) {
                    bool black = (columns >> (2 - x / scale) & 1) != 0;
                    for (int i = 0; i < pixelBytes; ++i)
                        row[x * pixelBytes + i] = black && i != 3 ? (byte)0 : (byte)255;
                }
                cellRows[columns] = row;
            }
            for (int i = 0; i < maxDigits; ++i)
                shown[i] = blank;
            Marshal.Copy(frame.Address, underNumber, 0, 4);
        }

        public override bool Frame(uint number, out IntPtr data, out int length, out FrameFormat format)
        {
            Marshal.Copy(underNumber, 0, frame.Address, 4);
            int digits = 0;
            for (uint rest = number; digits == 0 || rest != 0; rest /= 10)
                wanted[digits++] = (byte)(rest % 10);
            Array.Reverse(wanted, 0, digits); // most significant first
            for (int i = digits; i < maxDigits; ++i)
                wanted[i] = blank;
            for (int i = 0; i < maxDigits; ++i) {
                if (wanted[i] != shown[i]) {
                    DrawCell(i, wanted[i]);
                    shown[i] = wanted[i];
                }
            }
            Marshal.Copy(frame.Address, underNumber, 0, 4);
            for (int i = 0; i < 4; ++i)
                Marshal.WriteByte(frame.Address, i, (byte)(number >> (8 * i)));
            data = frame.Address;
            length = frame.Length;
            format = this.format;
            return true;
        }

        void DrawCell(int position, int digit)
        {
            long left = scale + 4L * scale * position;
            if (left >= format.width)
                return; // past the right edge: cut
            int bytes = (int)Math.Min(cellRows[0].Length, (format.width - left) * pixelBytes);
            for (int glyphRow = 0; glyphRow < 5; ++glyphRow) {
                byte[] row = cellRows[digit == blank ? 0 : glyphs[digit, glyphRow]];
                long top = scale + (long)glyphRow * scale;
                long bottom = Math.Min(top + scale, format.height);
                for (long y = top; y < bottom; ++y)
                    Marshal.Copy(row, 0, frame.At(y * rowBytes + left * pixelBytes), bytes);
            }
        }

        public override void Dispose()
        {
            frame.Dispose();
        }
    }

    // resize-every: `every` frames of the first geometry, then as many of
    // the second, and so on.
    sealed class Resizing : FrameSource
    {
        readonly FrameSource full, half;
        readonly uint every;

        public Resizing(FrameSource full, FrameSource half, int every)
        {
            this.full = full;
            this.half = half;
            this.every = (uint)every;
        }

        public override bool Frame(uint number, out IntPtr data, out int length, out FrameFormat format)
        {
            return (number / every % 2 == 0 ? full : half).Frame(number, out data, out length, out format);
        }
    }

    // The patterns made for the last capture, kept for the next when it
    // asks for the same, so that a start of capture paints nothing anew.
    // Used only while no capture thread runs.
    sealed class PatternCache
    {
        struct Entry
        {
            public PatternKind kind;
            public FrameFormat format;
            public int colour;
            public FrameSource source;
        }

        Entry[] kept = new Entry[0];
        Entry[] made = new Entry[2];
        int madeCount;

        // Starts the choice for one capture: what the last one made and
        // this one does not ask for is freed at Done().
        public FrameSource Get(PatternKind kind, FrameFormat format, int colour)
        {
            foreach (Entry entry in kept)
                if (entry.source != null && entry.kind == kind && entry.format.Equals(format) &&
                    entry.colour == colour)
                    return Note(entry);
            var fresh = new Entry {kind = kind, format = format, colour = colour};
            switch (kind) {
            case PatternKind.counter: fresh.source = new FrameCounter(format); break;
            case PatternKind.gradient: fresh.source = StillPicture.Gradient(format); break;
            case PatternKind.solid:
                fresh.source = StillPicture.Solid(format, (byte)(colour >> 16), (byte)(colour >> 8), (byte)colour);
                break;
            default: fresh.source = new MovingBars(format); break;
            }
            return Note(fresh);
        }

        FrameSource Note(Entry entry)
        {
            made[madeCount++] = entry;
            return entry.source;
        }

        // The capture's patterns are chosen: the others are freed.
        public void Done()
        {
            foreach (Entry old in kept) {
                bool stillUsed = false;
                for (int i = 0; i < madeCount; ++i)
                    stillUsed |= made[i].source == old.source;
                if (!stillUsed && old.source != null)
                    old.source.Dispose();
            }
            kept = new Entry[madeCount];
            Array.Copy(made, kept, madeCount);
            madeCount = 0;
        }

        // The choice abandoned (the settings were bad): nothing made for it is kept.
        public void Abandon()
        {
            for (int i = 0; i < madeCount; ++i) {
                bool wasKept = false;
                foreach (Entry old in kept)
                    wasKept |= old.source == made[i].source;
                if (!wasKept)
                    made[i].source.Dispose();
            }
            madeCount = 0;
        }
    }
}
