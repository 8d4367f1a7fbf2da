// The emulator's frame sources: the moving bars, the frame counter, the still
// gradient and the solid colour, and the switch between two geometries
// (resize-every). Every source is painted when it is made; a frame costs at
// most the redraw of the counter's digits that changed, so the service is
// never what limits a host's rate.
using System;
using System.Runtime.InteropServices;

namespace vantel
{
    // One frame as it is delivered: its bytes, in memory that never moves, and its format.
    struct FrameView
    {
        public readonly IntPtr data;
        public readonly int length;
        public readonly FrameFormat format;

        public FrameView(IntPtr data, int length, FrameFormat format)
        {
            this.data = data;
            this.length = length;
            this.format = format;
        }
    }

    // Where the frames of one capture thread come from.
    abstract class FrameSource : IDisposable
    {
        // The frame numbered `number` since the start of capture (the first
        // is 0). False when there is none: a replay played once has come to
        // its end.
        public abstract bool Frame(uint number, out FrameView frame);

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

        public override bool Frame(uint number, out FrameView frame)
        {
            frame = new FrameView(pattern.Frame(number), pattern.Length, pattern.Format);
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
        readonly FrameView view;

        StillPicture(FrameFormat format, Func<int, int, int[]> colourAt)
        {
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
            view = new FrameView(picture.Address, picture.Length, format);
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

        public override bool Frame(uint number, out FrameView frame)
        {
            frame = view;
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

        readonly NativeBuffer pixels;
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
            pixels = new NativeBuffer(TestPattern.FrameLength(format));
            pixels.Fill(255);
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
            Marshal.Copy(pixels.Address, underNumber, 0, 4);
        }

        public override bool Frame(uint number, out FrameView frame)
        {
            Marshal.Copy(underNumber, 0, pixels.Address, 4);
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
            Marshal.Copy(pixels.Address, underNumber, 0, 4);
            for (int i = 0; i < 4; ++i)
                Marshal.WriteByte(pixels.Address, i, (byte)(number >> (8 * i)));
            frame = new FrameView(pixels.Address, pixels.Length, format);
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
                    Marshal.Copy(row, 0, pixels.At(y * rowBytes + left * pixelBytes), bytes);
            }
        }

        public override void Dispose()
        {
            pixels.Dispose();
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

        public override bool Frame(uint number, out FrameView frame)
        {
            return (number / every % 2 == 0 ? full : half).Frame(number, out frame);
        }

        public override void Dispose()
        {
            full.Dispose();
            half.Dispose();
        }
    }

    // The pattern made for the last capture, kept for the next when it asks
    // for the same frames, so that a start of capture paints nothing anew.
    // Used only while no capture thread runs.
    sealed class KeptPattern
    {
        FrameSource source;
        PatternKind kind;
        FrameFormat format;
        int colour, resizeEvery;

        public FrameSource Get(PatternKind kind, FrameFormat format, int colour, int resizeEvery)
        {
            if (source != null && kind == this.kind && format.Equals(this.format) && colour == this.colour &&
                resizeEvery == this.resizeEvery)
                return source;
            Release(); // the old frames go before the new are made
            FrameSource full = Make(kind, format, colour);
            try {
                source = resizeEvery == 0
                    ? full
                    : new Resizing(full, Make(kind, Settings.Resized(format), colour), resizeEvery);
            } catch {
                full.Dispose();
                throw;
            }
            this.kind = kind;
            this.format = format;
            this.colour = colour;
            this.resizeEvery = resizeEvery;
            return source;
        }

        // A capture without a pattern (a replay): none is kept.
        public void Release()
        {
            if (source != null)
                source.Dispose();
            source = null;
        }

        static FrameSource Make(PatternKind kind, FrameFormat format, int colour)
        {
            switch (kind) {
            case PatternKind.counter: return new FrameCounter(format);
            case PatternKind.gradient: return StillPicture.Gradient(format);
            case PatternKind.solid:
                return StillPicture.Solid(format, (byte)(colour >> 16), (byte)(colour >> 8), (byte)colour);
            default: return new MovingBars(format);
            }
        }
    }
}
