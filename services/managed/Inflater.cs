// Deflate data (RFC 1951) inflated in managed code, for a runtime whose
// System.IO.Compression.DeflateStream cannot run (Mono's needs its native
// helper library, which Mono on Windows does not have). Used by PngReader
// only then. Throws FormatException for malformed data.
using System;

namespace vantel
{
    static class Inflater
    {
        static readonly int[] lengthBase = {
            3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163,
            195, 227, 258};
        static readonly int[] lengthExtra = {
            0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static readonly int[] distanceBase = {
            1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049,
            3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static readonly int[] distanceExtra = {
            0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        static readonly int[] codeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

        // A canonical Huffman code: how many codes of each length, and the
        // symbols in code order.
        sealed class Code
        {
            public readonly int[] counts = new int[16];
            public readonly int[] symbols;

            public Code(int[] lengths, int count)
            {
                symbols = new int[count];
                for (int i = 0; i < count; ++i)
                    ++counts[lengths[i]];
                counts[0] = 0;
                int left = 1;
                for (int length = 1; length < 16; ++length) {
                    left = (left << 1) - counts[length];
                    if (left < 0)
                        throw new FormatException("corrupt image data");
                }
                var offsets = new int[16];
                for (int length = 1; length < 15; ++length)
                    offsets[length + 1] = offsets[length] + counts[length];
                for (int i = 0; i < count; ++i)
                    if (lengths[i] != 0)
                        symbols[offsets[lengths[i]]++] = i;
            }
        }

        sealed class Bits
        {
            readonly byte[] data;
            int at;
            readonly int end;
            int buffer, held;

            public Bits(byte[] data, int at, int length)
            {
                this.data = data;
                this.at = at;
                end = at + length;
            }

            public int Take(int count)
            {
                while (held < count) {
                    if (at == end)
                        throw new FormatException("corrupt image data");
                    buffer |= data[at++] << held;
                    held += 8;
                }
                int value = buffer & ((1 << count) - 1);
                buffer >>= count;
                held -= count;
                return value;
            }

            public void ToByte()
            {
                buffer = 0;
                held = 0;
            }

            public int Decode(Code code)
            {
                int value = 0, first = 0, index = 0;
                for (int length = 1; length < 16; ++length) {
                    value |= Take(1);
                    int count = code.counts[length];
                    if (value - count < first)
                        return code.symbols[index + (value - first)];
                    index += count;
                    first = (first + count) << 1;
                    value <<= 1;
                }
                throw new FormatException("corrupt image data");
            }

            public int Byte()
            {
                if (at == end)
                    throw new FormatException("corrupt image data");
                return data[at++];
            }
        }

        // Inflates into `output` until the last block or `output` is full;
        // the number of bytes written.
        public static int Inflate(byte[] input, int at, int length, byte[] output)
        {
            var bits = new Bits(input, at, length);
            int written = 0;
            Code fixedLiterals = null, fixedDistances = null;
            for (bool last = false; !last && written < output.Length;) {
                last = bits.Take(1) == 1;
                int type = bits.Take(2);
                if (type == 0) {
                    bits.ToByte();
                    int count = bits.Byte() | bits.Byte() << 8;
                    int complement = bits.Byte() | bits.Byte() << 8;
                    if ((count ^ 0xFFFF) != complement)
                        throw new FormatException("corrupt image data");
                    for (int i = 0; i < count && written < output.Length; ++i)
                        output[written++] = (byte)bits.Byte();
                    continue;
                }
                Code literals, distances;
                if (type == 1) {
                    if (fixedLiterals == null) {
                        var lengths = new int[288];
                        for (int i = 0; i < 288; ++i)
                            lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
                        fixedLiterals = new Code(lengths, 288);
                        var five = new int[30];
                        for (int i = 0; i < 30; ++i)
                            five[i] = 5;
                        fixedDistances = new Code(five, 30);
                    }
                    literals = fixedLiterals;
                    distances = fixedDistances;
                } else if (type == 2) {
                    ReadCodes(bits, out literals, out distances);
                } else {
                    throw new FormatException("corrupt image data");
                }
                for (;;) {
                    int symbol = bits.Decode(literals);
                    if (symbol < 256) {
                        if (written == output.Length)
                            return written;
                        output[written++] = (byte)symbol;
                        continue;
                    }
                    if (symbol == 256)
                        break;
                    symbol -= 257;
                    if (symbol >= 29)
                        throw new FormatException("corrupt image data");
                    int copy = lengthBase[symbol] + bits.Take(lengthExtra[symbol]);
                    int d = bits.Decode(distances);
                    if (d >= 30)
                        throw new FormatException("corrupt image data");
                    int distance = distanceBase[d] + bits.Take(distanceExtra[d]);
                    if (distance > written)
                        throw new FormatException("corrupt image data");
                    for (int i = 0; i < copy && written < output.Length; ++i, ++written)
                        output[written] = output[written - distance];
                }
            }
            return written;
        }

        static void ReadCodes(Bits bits, out Code literals, out Code distances)
        {
            int literalCount = bits.Take(5) + 257, distanceCount = bits.Take(5) + 1, lengthCount = bits.Take(4) + 4;
            if (literalCount > 286 || distanceCount > 30)
                throw new FormatException("corrupt image data");
            var lengths = new int[320];
            for (int i = 0; i < lengthCount; ++i)
                lengths[codeLengthOrder[i]] = bits.Take(3);
            var lengthCode = new Code(lengths, 19);
            var all = new int[literalCount + distanceCount];
            for (int i = 0; i < all.Length;) {
                int symbol = bits.Decode(lengthCode);
                if (symbol < 16) {
                    all[i++] = symbol;
                    continue;
                }
                int repeat, value = 0;
                if (symbol == 16) {
                    if (i == 0)
                        throw new FormatException("corrupt image data");
                    value = all[i - 1];
                    repeat = 3 + bits.Take(2);
                } else {
                    repeat = symbol == 17 ? 3 + bits.Take(3) : 11 + bits.Take(7);
                }
                if (i + repeat > all.Length)
                    throw new FormatException("corrupt image data");
                while (repeat-- > 0)
                    all[i++] = value;
            }
            if (all[256] == 0)
                throw new FormatException("corrupt image data");
            literals = new Code(all, literalCount);
            var distanceLengths = new int[distanceCount];
            Array.Copy(all, literalCount, distanceLengths, 0, distanceCount);
            distances = new Code(distanceLengths, distanceCount);
        }
    }
}
