// A PNG image as one frame: grey 8 bits (8), grey 16 bits (16, stored
// little-endian), RGB 8 bits (24) and RGBA 8 bits (32), not interlaced.
// Decoded here so that the service needs nothing beyond the class library:
// the chunks are checked (order, lengths, the CRCs of the critical ones),
// the zlib stream is inflated by System.IO.Compression.DeflateStream after
// its 2-byte header, and the rows are unfiltered. Anything else, or anything
// malformed, is a SettingsError naming the file.
using System;
using System.IO;
using System.IO.Compression;
using System.Runtime.InteropServices;

namespace vantel
{
    static class PngReader
    {
        static readonly byte[] signature = {137, 80, 78, 71, 13, 10, 26, 10};
        static readonly uint[] crcTable = MakeCrcTable();

        public static NativeBuffer Read(string path, out FrameFormat format)
        {
            byte[] file;
            try {
                file = File.ReadAllBytes(path);
            } catch (Exception error) {
                throw new SettingsError(path, "cannot read the image (" + Settings.Reason(error) + ")");
            }
            try {
                return Decode(file, out format);
            } catch (FormatException error) {
                throw new SettingsError(path, error.Message);
            } catch (OutOfMemoryException) {
                throw new SettingsError(path, "too large to load");
            }
        }

        // Throws FormatException saying what is wrong.
        static NativeBuffer Decode(byte[] file, out FrameFormat format)
        {
            if (file.Length < signature.Length || !StartsWith(file, signature))
                throw new FormatException("not a PNG image");
            int at = signature.Length;
            format = default(FrameFormat);
            int pixelBytes = 0;
            var compressed = new MemoryStream();
            bool header = false, ended = false, dataSeen = false, dataDone = false;
            while (!ended) {
                if (file.Length - at < 12)
                    throw new FormatException("truncated (no IEND chunk)");
                uint length = BigEndian(file, at);
                string type = System.Text.Encoding.ASCII.GetString(file, at + 4, 4);
                if (length > int.MaxValue || length > file.Length - at - 12)
                    throw new FormatException("truncated in chunk " + type);
                int data = at + 8;
                bool critical = (file[at + 4] & 0x20) == 0;
                if (critical && Crc(file, at + 4, (int)length + 4) != BigEndian(file, data + (int)length))
                    throw new FormatException("bad CRC in chunk " + type);
                if (!header && type != "IHDR")
                    throw new FormatException("does not begin with IHDR");
                if (dataSeen && type != "IDAT")
                    dataDone = true;
                switch (type) {
                case "IHDR":
                    if (header || length != 13)
                        throw new FormatException("malformed IHDR");
                    format = Header(file, data, out pixelBytes);
                    header = true;
                    break;
                case "IDAT":
                    if (dataDone)
                        throw new FormatException("IDAT chunks are not consecutive");
                    compressed.Write(file, data, (int)length);
                    dataSeen = true;
                    break;
                case "IEND":
                    ended = true;
                    break;
                case "PLTE":
                    break; // a suggested palette of an RGB image: not needed
                default:
                    if (critical)
                        throw new FormatException("unknown critical chunk " + type);
                    break;
                }
                at = data + (int)length + 4;
            }
            if (!dataSeen)
                throw new FormatException("no IDAT chunk");
            int rowBytes = format.width * pixelBytes;
            long filtered = (long)format.height * (rowBytes + 1);
            if (filtered > int.MaxValue)
                throw new FormatException("too large to load");
            byte[] rows = Inflate(compressed.GetBuffer(), (int)compressed.Length, (int)filtered);
            Unfilter(rows, format.height, rowBytes, pixelBytes);
            var image = new NativeBuffer(TestPattern.FrameLength(format));
            try {
                for (int y = 0; y < format.height; ++y) {
                    int row = y * (rowBytes + 1) + 1;
                    if (format.bits == 16)
                        SwapPairs(rows, row, rowBytes);
                    Marshal.Copy(rows, row, image.At((long)y * rowBytes), rowBytes);
                }
            } catch {
                image.Dispose();
                throw;
            }
            return image;
        }

        static FrameFormat Header(byte[] file, int at, out int pixelBytes)
        {
            uint width = BigEndian(file, at), height = BigEndian(file, at + 4);
            int depth = file[at + 8], colour = file[at + 9];
            if (width == 0 || height == 0 || width > int.MaxValue || height > int.MaxValue)
                throw new FormatException("malformed IHDR (width or height)");
            if (file[at + 10] != 0 || file[at + 11] != 0)
                throw new FormatException("unknown compression or filter method");
            if (file[at + 12] != 0)
                throw new FormatException(file[at + 12] == 1 ? "interlaced images are not supported"
                                                             : "unknown interlace method");
            int bits = colour == 0 && depth == 8 ? 8
                     : colour == 0 && depth == 16 ? 16
                     : colour == 2 && depth == 8 ? 24
                     : colour == 6 && depth == 8 ? 32 : 0;
            if (bits == 0)
                throw new FormatException("colour type " + colour + " at " + depth +
                                          " bits is not grey 8, grey 16, RGB 8 or RGBA 8");
            var format = new FrameFormat((int)width, (int)height, bits);
            string fault = TestPattern.LengthFault(format);
            if (fault != null)
                throw new FormatException(fault);
            pixelBytes = bits / 8;
            return format;
        }

        // The zlib stream's deflate data, to exactly `expected` bytes.
        static byte[] Inflate(byte[] zlib, int length, int expected)
        {
            if (length < 2 || (zlib[0] & 0x0F) != 8 || zlib[0] >> 4 > 7 || (zlib[0] << 8 | zlib[1]) % 31 != 0 ||
                (zlib[1] & 0x20) != 0)
                throw new FormatException("malformed zlib header");
            var rows = new byte[expected];
            int got;
            try {
                got = InflateWithDeflateStream(zlib, length, rows);
            } catch (Exception error) {
                // A runtime whose DeflateStream lacks its native part (the
                // Windows build of Mono the tests run under Wine has no
                // MonoPosixHelper) cannot replay PNG images, as the native
                // Windows service, without libpng, cannot either.
                if (error is DllNotFoundException || error is EntryPointNotFoundException ||
                    error is TypeInitializationException)
                    throw new FormatException("this runtime cannot decompress PNG images (its DeflateStream has no native part)");
                throw new FormatException("corrupt image data");
            }
            if (got != expected)
                throw new FormatException("image data is short");
            return rows;
        }

        static int InflateWithDeflateStream(byte[] zlib, int length, byte[] rows)
        {
            using (var stream = new DeflateStream(new MemoryStream(zlib, 2, length - 2), CompressionMode.Decompress)) {
                int got = 0;
                for (int read; got < rows.Length && (read = stream.Read(rows, got, rows.Length - got)) > 0;)
                    got += read;
                return got;
            }
        }

        // In place; each row keeps its filter byte in front.
        static void Unfilter(byte[] rows, int height, int rowBytes, int pixelBytes)
        {
            int stride = rowBytes + 1;
            for (int y = 0; y < height; ++y) {
                int row = y * stride + 1, above = row - stride;
                byte filter = rows[row - 1];
                if (filter > 4)
                    throw new FormatException("unknown filter type " + filter + " in row " + y);
                for (int i = 0; i < rowBytes; ++i) {
                    int a = i >= pixelBytes ? rows[row + i - pixelBytes] : 0;
                    int b = y > 0 ? rows[above + i] : 0;
                    int c = y > 0 && i >= pixelBytes ? rows[above + i - pixelBytes] : 0;
                    int predicted = filter == 0 ? 0
                                  : filter == 1 ? a
                                  : filter == 2 ? b
                                  : filter == 3 ? (a + b) >> 1
                                  : Paeth(a, b, c);
                    rows[row + i] = (byte)(rows[row + i] + predicted);
                }
            }
        }

        static int Paeth(int a, int b, int c)
        {
            int p = a + b - c;
            int pa = Math.Abs(p - a), pb = Math.Abs(p - b), pc = Math.Abs(p - c);
            return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }

        // PNG's 16-bit samples are big-endian; the frame's are little-endian.
        static void SwapPairs(byte[] bytes, int at, int count)
        {
            for (int i = at; i + 1 < at + count; i += 2) {
                byte high = bytes[i];
                bytes[i] = bytes[i + 1];
                bytes[i + 1] = high;
            }
        }

        static bool StartsWith(byte[] file, byte[] prefix)
        {
            for (int i = 0; i < prefix.Length; ++i)
                if (file[i] != prefix[i])
                    return false;
            return true;
        }

        static uint BigEndian(byte[] bytes, int at)
        {
            return (uint)bytes[at] << 24 | (uint)bytes[at + 1] << 16 | (uint)bytes[at + 2] << 8 | bytes[at + 3];
        }

        static uint[] MakeCrcTable()
        {
            var table = new uint[256];
            for (uint n = 0; n < 256; ++n) {
                uint c = n;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                table[n] = c;
            }
            return table;
        }

        static uint Crc(byte[] bytes, int at, int length)
        {
            uint c = 0xFFFFFFFFu;
            for (int i = at; i < at + length; ++i)
                c = crcTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
            return c ^ 0xFFFFFFFFu;
        }
    }
}
