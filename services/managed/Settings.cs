// The emulator's settings: what the managed service delivers and which of
// its operations fail, from the environment variable OSKELIN_EMULATOR
// (docs/services.md has the table of keys). The text form and every rule are
// those of the native service, so that one settings text means the same to
// both.
//
// A value with '=' in it is the settings themselves; any other value is the
// path of a settings file, opened as a plain file and read whole. No path is
// expanded or executed, and no file is read but the one named and the
// replay a setting names. Settings are parsed, checked and loaded whole
// before anything uses them: a fault anywhere throws SettingsError and
// leaves nothing of them behind.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;

namespace vantel
{
    // What is wrong with the settings: `Subject` is the key or file at fault.
    sealed class SettingsError : Exception
    {
        public readonly string Subject;

        public SettingsError(string subject, string problem) : base(problem)
        {
            Subject = subject;
        }

        // The one line the service writes on standard error.
        public string Line
        {
            get { return "oskelin emulator: " + Subject + ": " + Message; }
        }
    }

    enum PatternKind { bars, counter, gradient, solid }

    // One reading of the settings, checked and loaded. Immutable once read,
    // except for the replay's memory, which Dispose frees.
    sealed class Settings : IDisposable
    {
        public const string Variable = "OSKELIN_EMULATOR";
        const int settingsFileLimit = 1 << 20;

        static readonly string[] keys = {
            "width", "height", "bits", "rate", "pattern", "color", "raw", "png", "loop", "fail",
            "fail-once", "drop-every", "stall-ms", "stall-every", "burst", "resize-every",
            "stop-after"};

        public FrameFormat Format;  // the control's unless width, height or bits are given
        public double Rate;         // 0: unpaced; the control's unless rate is given
        public PatternKind Pattern = PatternKind.bars;
        public byte Red = 0x80, Green = 0x80, Blue = 0x80;
        public Replay Replay;      // null: a pattern
        public bool Loop = true;
        public readonly bool[] Fail = new bool[OperationCount];
        public readonly bool[] FailOnce = new bool[OperationCount];
        public int DropEvery, StallMilliseconds, StallEvery, Burst, ResizeEvery, StopAfter;
        // The settings text as read (from the variable or the file): the same
        // text read again does not arm fail-once again.
        public string Text;

        public static int OperationCount
        {
            get { return Enum.GetValues(typeof(Operation)).Length; }
        }

        // The settings in the environment, or null without the variable (or
        // with it empty): the service then behaves as it always did.
        // Keys not given keep `format` and `rate`.
        public static Settings FromEnvironment(FrameFormat format, double rate)
        {
            string value = Environment.GetEnvironmentVariable(Variable);
            if (string.IsNullOrEmpty(value))
                return null;
            return Parse(value.IndexOf('=') >= 0 ? value : ReadSettingsFile(value), format, rate);
        }

        static string ReadSettingsFile(string path)
        {
            try {
                using (var file = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.Read)) {
                    if (!file.CanSeek)
                        throw new SettingsError(path, "not a regular file");
                    var bytes = new byte[settingsFileLimit + 1];
                    int length = 0;
                    for (int read; length < bytes.Length &&
                                   (read = file.Read(bytes, length, bytes.Length - length)) > 0;)
                        length += read;
                    if (length > settingsFileLimit)
                        throw new SettingsError(path, "a settings file longer than 1 MiB");
                    return new UTF8Encoding(false, true).GetString(bytes, 0, length);
                }
            } catch (SettingsError) {
                throw;
            } catch (Exception error) {
                throw new SettingsError(path, "cannot read the settings file (" + Reason(error) + ")");
            }
        }

        // A short reason for a file's failure, on one line.
        public static string Reason(Exception error)
        {
            if (error is FileNotFoundException || error is DirectoryNotFoundException)
                return "no such file";
            if (error is UnauthorizedAccessException)
                return "access denied";
            if (error is DecoderFallbackException)
                return "not UTF-8 text";
            return error.Message.Replace('\n', ' ').Replace('\r', ' ');
        }

        public static Settings Parse(string text, FrameFormat format, double rate)
        {
            var given = new Dictionary<string, string>();
            var order = new List<string>();
            foreach (string rawLine in text.Split('\n')) {
                string line = rawLine.Trim();
                if (line.StartsWith("#", StringComparison.Ordinal))
                    continue;
                foreach (string rawItem in line.Split(',')) {
                    string item = rawItem.Trim();
                    if (item.Length == 0)
                        continue;
                    int equals = item.IndexOf('=');
                    if (equals < 0)
                        throw new SettingsError(item, "not key=value");
                    string key = item.Substring(0, equals).Trim();
                    if (Array.IndexOf(keys, key) < 0)
                        throw new SettingsError(key, "unknown key");
                    if (given.ContainsKey(key))
                        throw new SettingsError(key, "given twice");
                    given.Add(key, item.Substring(equals + 1).Trim());
                    order.Add(key);
                }
            }
            var settings = new Settings {Text = text, Format = format, Rate = rate};
            try {
                foreach (string key in order)
                    settings.Take(key, given[key]);
                settings.CheckTogether(given);
                settings.Load(given);
            } catch {
                settings.Dispose();
                throw;
            }
            return settings;
        }

        void Take(string key, string value)
        {
            switch (key) {
            case "width":
                Format = new FrameFormat(Whole(key, value, 1), Format.height, Format.bits);
                break;
            case "height":
                Format = new FrameFormat(Format.width, Whole(key, value, 1), Format.bits);
                break;
            case "bits":
                int bits = Whole(key, value, 1);
                if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
                    throw new SettingsError(key, "'" + value + "' is not one of 8, 16, 24, 32");
                Format = new FrameFormat(Format.width, Format.height, bits);
                break;
            case "rate":
                Rate = value == "unpaced" ? 0.0 : FrameRate(key, value);
                break;
            case "pattern":
                if (Array.IndexOf(Enum.GetNames(typeof(PatternKind)), value) < 0)
                    throw new SettingsError(key, "'" + value + "' is not one of bars, counter, gradient, solid");
                Pattern = (PatternKind)Enum.Parse(typeof(PatternKind), value);
                break;
            case "color":
                int rgb;
                if (value.Length != 6 ||
                    !int.TryParse(value, NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture, out rgb))
                    throw new SettingsError(key, "'" + value + "' is not 6 hex digits RRGGBB");
                Red = (byte)(rgb >> 16);
                Green = (byte)(rgb >> 8);
                Blue = (byte)rgb;
                break;
            case "raw":
            case "png":
                if (value.Length == 0)
                    throw new SettingsError(key, "no path given");
                break;
            case "loop":
                if (value != "yes" && value != "no")
                    throw new SettingsError(key, "'" + value + "' is not yes or no");
                Loop = value == "yes";
                break;
            case "fail":
            case "fail-once":
                bool[] operations = key == "fail" ? Fail : FailOnce;
                foreach (string name in value.Split('+')) {
                    string operation = name.Trim();
                    if (Array.IndexOf(Enum.GetNames(typeof(Operation)), operation) < 0)
                        throw new SettingsError(key, "'" + operation + "' is not one of " +
                                                     string.Join(", ", Enum.GetNames(typeof(Operation))));
                    operations[(int)Enum.Parse(typeof(Operation), operation)] = true;
                }
                break;
            case "drop-every":
                DropEvery = Whole(key, value, 2);
                break;
            case "stall-ms":
                StallMilliseconds = Whole(key, value, 1);
                break;
            case "stall-every":
                StallEvery = Whole(key, value, 1);
                break;
            case "burst":
                Burst = Whole(key, value, 2);
                break;
            case "resize-every":
                ResizeEvery = Whole(key, value, 1);
                break;
            case "stop-after":
                StopAfter = Whole(key, value, 1);
                break;
            }
        }

        void CheckTogether(Dictionary<string, string> given)
        {
            bool raw = given.ContainsKey("raw"), png = given.ContainsKey("png");
            int sources = (Pattern != PatternKind.bars ? 1 : 0) + (raw ? 1 : 0) + (png ? 1 : 0);
            if (sources > 1)
                throw new SettingsError(png ? "png" : "raw", "only one of pattern, raw, png");
            foreach (string key in new[] {"width", "height", "bits"})
                if (png && given.ContainsKey(key))
                    throw new SettingsError(key, "not with png (the images give it)");
            if (given.ContainsKey("color") && Pattern != PatternKind.solid)
                throw new SettingsError("color", "only with pattern=solid");
            if (given.ContainsKey("stall-ms") != given.ContainsKey("stall-every"))
                throw new SettingsError(given.ContainsKey("stall-ms") ? "stall-ms" : "stall-every",
                                        "stall-ms and stall-every go together");
            if (given.ContainsKey("loop") && !raw && !png)
                throw new SettingsError("loop", "only with raw or png");
            if (ResizeEvery > 0 && (raw || png))
                throw new SettingsError("resize-every", "not with raw or png");
            if (!png) {
                string fault = TestPattern.LengthFault(Format);
                if (fault != null)
                    throw new SettingsError(given.ContainsKey("height") ? "height" : "width", fault);
            }
            if (Pattern == PatternKind.counter &&
                (TestPattern.FrameLength(Format) < 4 ||
                 ResizeEvery > 0 && TestPattern.FrameLength(Resized(Format)) < 4))
                throw new SettingsError("pattern", "a counter frame needs at least 4 bytes");
        }

        void Load(Dictionary<string, string> given)
        {
            string path;
            if (given.TryGetValue("raw", out path))
                Replay = Replay.FromRecording(path, Format);
            else if (given.TryGetValue("png", out path))
                Replay = Replay.FromPngFolder(path);
        }

        // The other geometry of resize-every: half each way, at least 1.
        public static FrameFormat Resized(FrameFormat format)
        {
            return new FrameFormat(Math.Max(1, format.width / 2), Math.Max(1, format.height / 2), format.bits);
        }

        // Decimal digits only (NumberStyles.None: no sign, no blank), at
        // least `least`, at most int.MaxValue.
        static int Whole(string key, string value, int least)
        {
            int result;
            if (!int.TryParse(value, NumberStyles.None, CultureInfo.InvariantCulture, out result) ||
                result < least)
                throw new SettingsError(key, "'" + value + "' is not a whole number from " + least +
                                             " to " + int.MaxValue);
            return result;
        }

        // Digits, optionally a point and more digits (AllowDecimalPoint alone:
        // no sign, no exponent, no blank), more than 0, at most 10000.
        static double FrameRate(string key, string value)
        {
            int point = value.IndexOf('.');
            double rate;
            if (point == 0 || point == value.Length - 1 ||
                !double.TryParse(value, NumberStyles.AllowDecimalPoint, CultureInfo.InvariantCulture, out rate) ||
                !(rate > 0.0) || rate > 10000.0)
                throw new SettingsError(key, "'" + value +
                                             "' is not a number of frames per second above 0 and at most 10000, nor unpaced");
            return rate;
        }

        public void Dispose()
        {
            if (Replay != null)
                Replay.Dispose();
        }
    }
}
