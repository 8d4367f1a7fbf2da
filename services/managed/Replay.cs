// Replay: a recording as `dunvarre-demo --raw FILE` writes it (frames back
// to back, in the format the settings give), or a folder of PNG images (one
// frame each, in the order of their names' bytes, each in its own size).
// Loaded whole and checked when the settings are read; delivered in order,
// looped or once.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace vantel
{
    sealed class Replay : FrameSource
    {
        const long recordingLimit = 1L << 30;

        readonly List<NativeBuffer> memory = new List<NativeBuffer>();
        readonly List<FrameView> pictures = new List<FrameView>();
        public bool Loop = true;

        public int Count
        {
            get { return pictures.Count; }
        }

        public static Replay FromRecording(string path, FrameFormat format)
        {
            int frameLength = TestPattern.FrameLength(format);
            var replay = new Replay();
            try {
                using (var file = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.Read)) {
                    if (!file.CanSeek)
                        throw new SettingsError(path, "not a regular file");
                    long size = file.Length;
                    if (size < frameLength)
                        throw new SettingsError(path, "shorter than one frame of " + frameLength + " bytes");
                    if (size % frameLength != 0)
                        throw new SettingsError(path, size + " bytes is not a whole number of " + frameLength +
                                                      "-byte frames");
                    if (size > recordingLimit)
                        throw new SettingsError(path, "larger than 1 GiB");
                    var recording = new NativeBuffer((int)size);
                    replay.memory.Add(recording);
                    var chunk = new byte[1 << 20];
                    long at = 0;
                    for (int read; at < size && (read = file.Read(chunk, 0, (int)Math.Min(chunk.Length, size - at))) > 0;
                         at += read)
                        Marshal.Copy(chunk, 0, recording.At(at), read);
                    if (at != size)
                        throw new SettingsError(path, "changed while it was read");
                    for (long offset = 0; offset < size; offset += frameLength)
                        replay.pictures.Add(new FrameView(recording.At(offset), frameLength, format));
                }
            } catch (Exception error) {
                replay.Dispose();
                if (error is SettingsError)
                    throw;
                throw new SettingsError(path, "cannot read the recording (" + Settings.Reason(error) + ")");
            }
            return replay;
        }

        public static Replay FromPngFolder(string folder)
        {
            var names = new List<string>();
            try {
                foreach (string file in Directory.GetFiles(folder))
                    if (file.EndsWith(".png", StringComparison.Ordinal))
                        names.Add(file);
            } catch (Exception error) {
                throw new SettingsError(folder, "cannot read the folder (" + Settings.Reason(error) + ")");
            }
            if (names.Count == 0)
                throw new SettingsError(folder, "no *.png file in it");
            names.Sort(ByNameBytes);
            var replay = new Replay();
            try {
                foreach (string name in names) {
                    FrameFormat format;
                    NativeBuffer image = PngReader.Read(name, out format);
                    replay.memory.Add(image);
                    replay.pictures.Add(new FrameView(image.Address, image.Length, format));
                }
            } catch {
                replay.Dispose();
                throw;
            }
            return replay;
        }

        // Names in the order of their UTF-8 bytes, as the native service sorts them.
        static int ByNameBytes(string a, string b)
        {
            byte[] x = Encoding.UTF8.GetBytes(a), y = Encoding.UTF8.GetBytes(b);
            for (int i = 0; i < x.Length && i < y.Length; ++i)
                if (x[i] != y[i])
                    return x[i] - y[i];
            return x.Length - y.Length;
        }

        public override bool Frame(uint number, out FrameView frame)
        {
            int count = pictures.Count;
            bool ended = !Loop && number >= count;
            frame = ended ? default(FrameView) : pictures[(int)(number % (uint)count)];
            return !ended;
        }

        public override void Dispose()
        {
            foreach (NativeBuffer buffer in memory)
                buffer.Dispose();
            memory.Clear();
            pictures.Clear();
        }
    }
}
