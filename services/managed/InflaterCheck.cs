// Checks the managed inflater that PNG replay falls back on where
// DeflateStream cannot run (Mono on Windows), on this runtime, where
// DeflateStream can: data of several kinds compressed by DeflateStream comes
// back whole from Inflater, and cut short it is refused. Exit status 0 and
// "inflater: ok" when all hold.
using System;
using System.IO;
using System.IO.Compression;

static class InflaterCheck
{
    static byte[] Deflate(byte[] data)
    {
        var compressed = new MemoryStream();
        using (var deflate = new DeflateStream(compressed, CompressionMode.Compress, true))
            deflate.Write(data, 0, data.Length);
        return compressed.ToArray();
    }

    static int Main()
    {
        var random = new Random(23);
        var noise = new byte[200000];
        random.NextBytes(noise);
        var ramp = new byte[300000];
        for (int i = 0; i < ramp.Length; ++i)
            ramp[i] = (byte)(i * i / 7);
        var runs = new byte[100000];
        for (int i = 0; i < runs.Length; ++i)
            runs[i] = (byte)(i / 1000 % 3 == 0 ? 'a' : random.Next(2) == 0 ? 'b' : 'c');
        int failures = 0;
        foreach (byte[] data in new[] {new byte[0], new byte[] {42}, noise, ramp, runs}) {
            byte[] compressed = Deflate(data);
            var back = new byte[data.Length];
            int length = vantel.Inflater.Inflate(compressed, 0, compressed.Length, back);
            bool same = length == data.Length;
            for (int i = 0; same && i < length; ++i)
                same = back[i] == data[i];
            if (!same) {
                Console.WriteLine("inflater: " + data.Length + " bytes do not come back whole");
                ++failures;
            }
            if (data.Length > 1000) {
                try {
                    vantel.Inflater.Inflate(compressed, 0, compressed.Length / 2, back);
                    Console.WriteLine("inflater: data cut short was taken");
                    ++failures;
                } catch (FormatException) {
                }
            }
        }
        Console.WriteLine(failures == 0 ? "inflater: ok" : "inflater: " + failures + " failures");
        return failures == 0 ? 0 : 1;
    }
}
