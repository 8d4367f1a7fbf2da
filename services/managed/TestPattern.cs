// The moving test pattern the managed service delivers.
using System;
using System.Runtime.InteropServices;

namespace vantel
{
    struct FrameFormat
    {
        public readonly int width;
        public readonly int height;
        public readonly int bits; // length = width * height * ceil(bits / 8)

        public static readonly FrameFormat Default = new FrameFormat(640, 480, 24);

        public FrameFormat(int width, int height, int bits)
        {
            this.width = width;
            this.height = height;
            this.bits = bits;
        }
    }

    // A picture that repeats every `height` rows, painted twice over in one
    // unmanaged buffer: any window of `height` consecutive rows is a whole
    // frame. Moving the window by a few rows per frame makes consecutive
    // frames differ at no cost per frame, whatever the frame size; the buffer
    // never moves, so its address goes to native code as it is.
    sealed class TestPattern : IDisposable
    {
        const int rowsPerFrameStep = 4;

        // Colour bars as r, g, b, set out as a staircase so that a vertical move shows.
        static readonly byte[,] bars = {
            {235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
            {235, 16, 235}, {235, 16, 16}, {16, 16, 235}, {16, 16, 16}};

        readonly int rowBytes;
        IntPtr rows;

        public FrameFormat Format { get; private set; }
        public int Length { get; private set; }

        // The length in bytes of one frame of `format`, computed in 64 bits;
        // throws ArgumentException for a format that is not positive or
        // whose length does not fit 32 bits.
        public static int FrameLength(FrameFormat format)
        {
            string fault = LengthFault(format);
            if (fault != null)
                throw new ArgumentException(fault);
            return (int)(format.width * BytesPerPixel(format.bits) * format.height);
        }

        // Why no frame can have `format`, or null when one can.
        public static string LengthFault(FrameFormat format)
        {
            if (format.width <= 0 || format.height <= 0 || format.bits <= 0)
                return "frame width, height and bits must be positive";
            long row = format.width * BytesPerPixel(format.bits);
            if (row > int.MaxValue || row * format.height > int.MaxValue)
                return string.Format("a frame of {0}x{1} pixels of {2} bits does not fit a 32-bit length",
                                     format.width, format.height, format.bits);
            return null;
        }

        // Bytes per pixel of a format whose length fits 32 bits.
        public static int PixelBytes(FrameFormat format)
        {
            return (int)BytesPerPixel(format.bits);
        }

        // ceil(bits / 8), without the overflow of bits + 7 in 32 bits.
        static long BytesPerPixel(int bits)
        {
            return ((long)bits + 7) / 8;
        }

        public TestPattern(FrameFormat format)
        {
            Format = format;
            Length = FrameLength(format);
            // Both fit 32 bits, as the whole length does.
            int bytesPerPixel = (int)BytesPerPixel(format.bits);
            rowBytes = format.width * bytesPerPixel;
            rows = Marshal.AllocHGlobal(new IntPtr(2L * Length));
            var row = new byte[rowBytes];
            for (int y = 0; y < format.height; ++y) {
                for (int x = 0; x < format.width; ++x)
                    WriteBar(row, x * bytesPerPixel, bytesPerPixel, PixelAt(x, y, format.width, format.height));
                Marshal.Copy(row, 0, RowAt(y), rowBytes);
                Marshal.Copy(row, 0, RowAt(y + format.height), rowBytes);
            }
        }

        // The bytes of frame number `index`; Length bytes from there.
        public IntPtr Frame(long index)
        {
            return RowAt((int)((index * rowsPerFrameStep) % Format.height));
        }

        public void Dispose()
        {
            if (rows != IntPtr.Zero)
                Marshal.FreeHGlobal(rows);
            rows = IntPtr.Zero;
        }

        IntPtr RowAt(int y)
        {
            return new IntPtr(rows.ToInt64() + (long)y * rowBytes);
        }

        static int PixelAt(int x, int y, int width, int height)
        {
            int column = (int)(x * 8L / width);
            int band = (int)(y * 6L / height);
            int ruleEvery = height / 6 > 0 ? height / 6 : 1;
            return y % ruleEvery < 2 ? -1 : (column + band) % 8; // -1: a thin ruled line per band
        }

        static void WriteBar(byte[] row, int at, int bytesPerPixel, int bar)
        {
            int r = bar < 0 ? 0 : bars[bar, 0];
            int g = bar < 0 ? 0 : bars[bar, 1];
            int b = bar < 0 ? 0 : bars[bar, 2];
            int grey = Luma.Of(r, g, b);
            WritePixel(row, at, bytesPerPixel, r, g, b, grey, grey * 257);
        }

        // One pixel of `bytesPerPixel` bytes: `grey8` for one, `grey16`
        // little-endian for two, R, G, B for three, then 255 for more.
        public static void WritePixel(byte[] row, int at, int bytesPerPixel, int r, int g, int b,
                                      int grey8, int grey16)
        {
            if (bytesPerPixel == 1) {
                row[at] = (byte)grey8;
            } else if (bytesPerPixel == 2) {
                row[at] = (byte)grey16;
                row[at + 1] = (byte)(grey16 >> 8);
            } else {
                for (int i = 0; i < bytesPerPixel; ++i)
                    row[at + i] = i == 0 ? (byte)r : i == 1 ? (byte)g : i == 2 ? (byte)b : (byte)255;
            }
        }
    }
}
