import com.sun.jna.Callback;
import com.sun.jna.CallbackThreadInitializer;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Pointer;

import java.io.File;
import java.nio.ByteBuffer;

/**
 * A Java host for Dunvarre through JNA: counts the frames the capture service
 * delivers for a while, then stops cleanly and prints a summary.
 *
 * <pre>java -cp dunvarre-java-host.jar:/usr/share/java/jna.jar DunvarreHost [--library PATH] [--seconds S]</pre>
 *
 * Without --library it loads $DUNVARRE_LIBRARY, else leaves the search for
 * "Dunvarre" to JNA (jna.library.path, then the system's library paths).
 */
public final class DunvarreHost {
    /**
     * The library's five functions. JNA finds each by name in the library's
     * own handle, so {@code shutdown} is the capture service's, not the C
     * library's socket shutdown.
     */
    public interface Dunvarre extends Library {
        /** Called on the capture service's thread; {@code data} is valid only during the call. */
        interface FrameArrivedCallback extends Callback {
            void invoke(Pointer data, int length, int width, int height, int bits);
        }

        int init();

        void setFrameArrivedCallback(FrameArrivedCallback callback);

        void startCapture();

        void stopCapture();

        void shutdown();
    }

    /** Counts frames on the capture thread; read by the main thread after stopCapture has returned. */
    static final class FrameCounter implements Dunvarre.FrameArrivedCallback {
        volatile long frames;
        volatile long checksum;
        volatile int width, height, bits, length;
        volatile Thread captureThread;
        volatile long otherThreads; // frames that came on another Java thread than the first

        @Override
        public void invoke(Pointer data, int length, int width, int height, int bits) {
            Thread current = Thread.currentThread();
            if (captureThread == null) {
                captureThread = current;
            } else if (current != captureThread) {
                otherThreads++;
            }
            if (data != null && length > 0) {
                // A direct buffer over the service's memory: no copy, and
                // valid only until this call returns.
                ByteBuffer bytes = data.getByteBuffer(0, length);
                checksum += bytes.get(0) + bytes.get(length - 1);
            }
            this.length = length;
            this.width = width;
            this.height = height;
            this.bits = bits;
            frames++;
        }
    }

    private final Dunvarre library;
    // A field, not a local: the library holds only the native function
    // pointer, and a callback the JVM may collect would stop frames silently.
    private final FrameCounter callback = new FrameCounter();

    private DunvarreHost(Dunvarre library) {
        this.library = library;
    }

    private static Dunvarre load(String path) {
        if (path == null) {
            path = System.getenv("DUNVARRE_LIBRARY");
        }
        if (path == null) {
            return Native.load("Dunvarre", Dunvarre.class);
        }
        // JNA reads a name with a slash as a file only when the path is absolute.
        return Native.load(new File(path).getAbsolutePath(), Dunvarre.class);
    }

    private int run(double seconds) throws InterruptedException {
        // Without this, JNA attaches the capture thread to the JVM for every
        // frame and detaches it after (a new Java thread each time). Attached
        // once and kept as a daemon, it costs a few microseconds per frame and
        // does not keep the JVM from exiting.
        Native.setCallbackThreadInitializer(callback, new CallbackThreadInitializer(true, false, "capture"));
        library.setFrameArrivedCallback(callback);
        if (library.init() != 1) {
            System.err.println("java-host: init failed: the capture service is not available");
            library.setFrameArrivedCallback(null);
            return 1;
        }
        long started = System.nanoTime();
        library.startCapture();
        long halfway = (long) (seconds * 500);
        Thread.sleep(halfway);
        long beforeCollection = callback.frames;
        System.gc(); // the callback lives on: the field holds it
        Thread.sleep((long) (seconds * 1000) - halfway);
        library.stopCapture(); // once it returns, no delivery is running
        double elapsed = (System.nanoTime() - started) / 1e9;
        library.shutdown();
        library.setFrameArrivedCallback(null); // the slot is empty: the callback may go

        FrameCounter counted = callback;
        long afterCollection = counted.frames - beforeCollection;
        Thread thread = counted.captureThread;
        System.out.printf("java-host: %d frames in %.1f s (%d after a collection), last %dx%d, %d bits, %d bytes; "
                + "callback thread '%s', %d frames on another%n", counted.frames, elapsed, afterCollection,
                counted.width, counted.height, counted.bits, counted.length,
                thread == null ? "none" : thread.getName(), counted.otherThreads);
        boolean ok = counted.frames > 0 && afterCollection > 0 && counted.otherThreads == 0
                && thread != null && thread.getName().equals("capture");
        return ok ? 0 : 1;
    }

    public static void main(String[] arguments) throws InterruptedException {
        String path = null;
        double seconds = 2;
        for (int i = 0; i < arguments.length; i++) {
            if (arguments[i].equals("--library") && i + 1 < arguments.length) {
                path = arguments[++i];
            } else if (arguments[i].equals("--seconds") && i + 1 < arguments.length) {
                seconds = Double.parseDouble(arguments[++i]);
            } else {
                System.err.println("usage: DunvarreHost [--library PATH] [--seconds S]");
                System.exit(2);
            }
        }
        System.exit(new DunvarreHost(load(path)).run(seconds));
    }
}
