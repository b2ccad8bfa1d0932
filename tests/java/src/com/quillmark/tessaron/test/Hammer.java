package com.quillmark.tessaron.test;

import android.content.res.AssetManager;
import com.quillmark.tessaron.sdk.DeviceNative;
import java.io.File;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.SplittableRandom;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;

/**
 * Many threads calling one subsystem's natives at once: init and deinit mixed
 * with the operations, valid and invalid arguments, against the simulated
 * devices the parent test runs. Every result is checked against the results
 * the native documents; a success must carry exactly the simulated device's
 * bytes. Prints "progress N" as calls complete (so that the parent can count
 * the calls made before a crash), "bad ..." for each wrong result and a final
 * "summary" line with the descriptor counts before and after and the longest
 * time one call took, its wait for the calls before it included.
 *
 * A native of the subsystem that this class does not call by hand (one added
 * since) is still called, by reflection, with arguments made from its
 * parameter types: it must return, raise nothing unless it was given an array
 * shorter than a length beside it, and leave the descriptors as they were.
 *
 * Arguments: library subsystem natives threads callsPerThread seed [extra...]
 *   natives     the subsystem's natives, comma-separated, from the table of natives
 *   sam         extra: (none)
 *   printer     extra: assetRoot
 *   mcr         extra: track1 track2 track3 (the texts of the swiped card; the
 *               reader hands tracks over decoded)
 *   fingerprint extra: (none; the sensor reads all-zero images)
 */
public final class Hammer {
    private static final int PROGRESS_EVERY = 1;
    private static final long WATCHDOG_MS = 240_000;
    // A call still in flight after this long hangs (the parent gives it, from
    // the longest wait it allows one call, in TH_HAMMER_CALL_BOUND_MS).
    private static long callBoundMs = WATCHDOG_MS;
    // When the call in flight on each worker (and, last, on the main thread)
    // began, by System.nanoTime(); 0 between calls.
    private static AtomicLongArray inFlight;
    private static Thread[] callers;

    private static final AtomicInteger done = new AtomicInteger();
    private static final AtomicInteger bad = new AtomicInteger();
    // The longest any one call took, waiting for the others included (ms).
    private static final AtomicLong longestCall = new AtomicLong();
    private static String[] extra;

    // The natives the subsystem cases below call by hand.
    private static final Set<String> BY_HAND = new HashSet<>(Arrays.asList(
            "nativeSamInit", "nativeSamDeinit", "nativeSamCardOpen", "nativeSamCardClose",
            "nativeSamCardDetect", "nativeSamDebubOn", "nativeSamCardExchange",
            "nativePrinterProbe", "nativePrinterGetModel", "nativePrinterFwUpdate",
            "nativeMcrInit", "nativeMcrDeInit", "nativeMcrQuery", "nativeMcrGetType",
            "nativeMcrGetTrack",
            "nativeFingerPrintInit", "nativeFingerPrintDeinit", "nativeFingerPrintGetImageWidth",
            "nativeFingerPrintGetImageHeight", "nativeFingerPrintGetImage"));
    // The subsystem's natives that are not.
    private static Method[] others = new Method[0];

    private Hammer() {}

    private static void report(String what) {
        if (bad.incrementAndGet() <= 20) {
            synchronized (System.out) {
                System.out.println("bad " + what);
            }
        }
    }

    private static void counted() {
        final int n = done.incrementAndGet();
        if (n % PROGRESS_EVERY == 0) {
            synchronized (System.out) {
                System.out.println("progress " + n);
            }
        }
    }

    private static boolean in(int v, int... set) {
        for (int s : set) {
            if (s == v) return true;
        }
        return false;
    }

    private static int openFds() {
        String[] names = new File("/proc/self/fd").list();
        return names == null ? -1 : names.length;
    }

    // ---- contact card reader ------------------------------------------------
    // Both slots hold a card with ATR 3B 00 that answers every APDU with 6A 82.
    private static final byte[] SAM_ATR = {0, 2, 0x3B, 0};
    private static final byte[] SAM_RESPONSE = {0x6A, (byte) 0x82};

    private static void samCall(SplittableRandom r) {
        final int op = r.nextInt(12);
        final int slot = r.nextInt(8) == 0 ? (r.nextBoolean() ? 0 : 3) : 1 + r.nextInt(2);
        final boolean goodSlot = slot == 1 || slot == 2;
        switch (op) {
            case 0: {
                int v = DeviceNative.nativeSamInit();
                if (!in(v, 0, -1000)) report("init " + v);
                break;
            }
            case 1:
                DeviceNative.nativeSamDeinit();
                break;
            case 2:
            case 3: {
                byte[] atr = r.nextInt(6) == 0 ? null : new byte[64];
                int v = DeviceNative.nativeSamCardOpen(slot, 0, atr);
                if (!goodSlot) {
                    if (!in(v, -1002, -1003)) report("open bad slot " + v);
                } else if (v == 0 || v == 1) {
                    if (v != 0) report("open protocol " + v);
                    if (atr != null && !Arrays.equals(Arrays.copyOf(atr, 4), SAM_ATR))
                        report("open atr " + Arrays.toString(Arrays.copyOf(atr, 8)));
                } else if (!in(v, -1002, -1004, -1005, -1007, -1008, -1011)) {
                    report("open " + v);
                }
                break;
            }
            case 4:
                DeviceNative.nativeSamCardClose(slot);
                break;
            case 5:
            case 6: {
                int v = DeviceNative.nativeSamCardDetect(slot);
                if (!goodSlot) {
                    if (!in(v, -1002, -1003)) report("detect bad slot " + v);
                } else if (v >= 1 && v <= 255) {
                    if (v != 1) report("detect status " + v);
                } else if (!in(v, -1002, -1004, -1005, -1007, -1008, -1010)) {
                    report("detect " + v);
                }
                break;
            }
            case 7:
                DeviceNative.nativeSamDebubOn(false);
                break;
            default: {
                // Exchanges: most valid, some with each kind of bad argument.
                int kind = r.nextInt(10);
                int len = 4 + r.nextInt(300);
                byte[] apdu = new byte[len];
                r.nextBytes(apdu);
                int apduLen = len;
                int timeout = 500;
                byte[] resp = new byte[r.nextInt(4) == 0 ? 1 : 64];
                boolean argBad = true;
                switch (kind) {
                    case 0: apdu = null; break;
                    case 1: apduLen = 3; break;
                    case 2: apduLen = 8209; break;
                    case 3: timeout = -1; break;
                    case 4: apduLen = len + 10; break;  // longer than the array
                    default: argBad = false; break;
                }
                if (kind == 5) resp = null;
                int v;
                try {
                    v = DeviceNative.nativeSamCardExchange(slot, apdu, apduLen, resp,
                            resp == null ? 0 : resp.length, timeout);
                } catch (ArrayIndexOutOfBoundsException e) {
                    if (kind != 4) report("exchange threw " + e);
                    break;
                }
                if (!goodSlot) {
                    if (!in(v, -1002, -1003)) report("exchange bad slot " + v);
                } else if (argBad) {
                    if (!in(v, -1001, -1002)) report("exchange bad argument " + kind + ": " + v);
                } else if (v >= 0) {
                    if (v != 2) report("exchange length " + v);
                    if (resp != null && resp.length >= 2
                            && !Arrays.equals(Arrays.copyOf(resp, 2), SAM_RESPONSE))
                        report("exchange bytes " + Arrays.toString(Arrays.copyOf(resp, 4)));
                } else if (!in(v, -1002, -1004, -1005, -1007, -1008, -1012)) {
                    report("exchange " + v);
                }
                break;
            }
        }
    }

    private static void samEnd() {
        DeviceNative.nativeSamDeinit();
    }

    // ---- printer ----------------------------------------------------------------
    private static AssetManager assets;

    // The simulated printer is healthy and stays at 115200 baud, so a call that
    // has the line to itself always succeeds: any other result means that
    // another call's bytes met it on the line.
    private static void printerCall(SplittableRandom r) {
        final int op = r.nextInt(8);
        if (op < 3) {
            int v = DeviceNative.nativePrinterProbe();
            if (v != 0) report("probe " + v);
        } else if (op < 6) {
            int v = DeviceNative.nativePrinterGetModel();
            if (v != 1) report("model " + v);
        } else {
            int k = r.nextInt(3);
            String name = k == 0 ? "fw.bin" : k == 1 ? "missing.bin" : null;
            int v = DeviceNative.nativePrinterFwUpdate(assets, name);
            if (v != (k == 0 ? 0 : -1)) report("update " + name + " " + v);
        }
    }

    private static void printerEnd() {}

    // ---- magnetic stripe reader -------------------------------------------------
    private static void mcrCall(SplittableRandom r) {
        final int op = r.nextInt(10);
        switch (op) {
            case 0: {
                int v = DeviceNative.nativeMcrInit();
                if (v < -1 || v > 16) report("init " + v);
                break;
            }
            case 1: {
                int v = DeviceNative.nativeMcrDeInit();
                if (!in(v, 0, -1)) report("deinit " + v);
                break;
            }
            case 2:
            case 3: {
                int v = DeviceNative.nativeMcrQuery();
                if (!in(v, 0, -1)) report("query " + v);
                break;
            }
            case 4: {
                int v = DeviceNative.nativeMcrGetType();
                if (v != 0) report("type " + v);
                break;
            }
            default: {
                int track = r.nextInt(8) == 0 ? (r.nextBoolean() ? 0 : 4) : 1 + r.nextInt(3);
                byte[] data = r.nextInt(6) == 0 ? null : new byte[128];
                if (data != null) Arrays.fill(data, (byte) 0xCD);
                int v = DeviceNative.nativeMcrGetTrack(track, data);
                if (track < 1 || track > 3) {
                    if (v != -1) report("track " + track + " " + v);
                    break;
                }
                // The swiped card's text, or (when a swipe met an Init's setup
                // reads and was cut) a result code or what the cut record held.
                // Without a line (an Init under way, or failed) the length is
                // returned and nothing copied.
                byte[] want = extra[track - 1].getBytes();
                if (v < 0 || v > 128) {
                    report("track " + track + " length " + v);
                } else if (v == want.length && data != null && data[0] != (byte) 0xCD
                        && !Arrays.equals(Arrays.copyOf(data, v), want)) {
                    report("track " + track + " text " + new String(data, 0, v));
                }
                break;
            }
        }
    }

    private static void mcrEnd() {
        DeviceNative.nativeMcrDeInit();
    }

    // ---- fingerprint sensor -------------------------------------------------------
    private static final int FP_BMP = 1078 + 192 * 192;

    private static void fpCall(SplittableRandom r) {
        final int op = r.nextInt(8);
        switch (op) {
            case 0: {
                int v = DeviceNative.nativeFingerPrintInit();
                if (!in(v, 0, -1)) report("init " + v);
                break;
            }
            case 1: {
                int v = DeviceNative.nativeFingerPrintDeinit();
                if (!in(v, 0, -1)) report("deinit " + v);
                break;
            }
            case 2: {
                int w = DeviceNative.nativeFingerPrintGetImageWidth();
                int h = DeviceNative.nativeFingerPrintGetImageHeight();
                if (w != 192 || h != 192) report("size " + w + "x" + h);
                break;
            }
            default: {
                int k = r.nextInt(6);
                byte[] image = k == 0 ? null : new byte[k == 1 ? FP_BMP - 1 : FP_BMP];
                if (image != null) Arrays.fill(image, (byte) 0xCD);
                int v = DeviceNative.nativeFingerPrintGetImage(image);
                if (k <= 1) {
                    if (v != -1) report("image bad array " + v);
                } else if (v >= 0 && v <= 2) {
                    // The capture is the header and 192 x 192 zero pixels.
                    if (image[0] != 'B' || image[1] != 'M') report("image header");
                    for (int i = 1078; i < FP_BMP; ++i) {
                        if (image[i] != 0) {
                            report("image pixel " + i + " " + image[i]);
                            break;
                        }
                    }
                } else if (v == 9 || v == -1) {
                    if (image[0] != (byte) 0xCD) report("image touched on " + v);
                } else {
                    report("image " + v);
                }
                break;
            }
        }
    }

    // ---- natives without a case of their own ------------------------------------
    private static final int[] HOSTILE_INTS = {0, -1, Integer.MAX_VALUE, Integer.MIN_VALUE};

    private static Object value(Class<?> type, SplittableRandom r) {
        if (type == int.class) {
            return r.nextInt(8) == 0 ? HOSTILE_INTS[r.nextInt(HOSTILE_INTS.length)] : 1 + r.nextInt(2);
        }
        if (type == boolean.class) return r.nextBoolean();
        if (type == char.class) return 'N';
        if (type == long.class) return 1L;
        if (type == byte.class) return (byte) 1;
        if (type == short.class) return (short) 1;
        if (type == float.class) return 1f;
        if (type == double.class) return 1.0;
        if (type == byte[].class) return r.nextInt(6) == 0 ? null : new byte[64];
        if (type == String.class) return r.nextBoolean() ? null : "";
        if (type == AssetManager.class) return assets;
        return null;
    }

    private static void otherCall(SplittableRandom r) {
        final Method m = others[r.nextInt(others.length)];
        final Class<?>[] types = m.getParameterTypes();
        final Object[] a = new Object[types.length];
        int shortest = Integer.MAX_VALUE;
        int largest = Integer.MIN_VALUE;
        for (int i = 0; i < types.length; ++i) {
            a[i] = value(types[i], r);
            if (a[i] instanceof byte[]) shortest = Math.min(shortest, ((byte[]) a[i]).length);
            if (a[i] instanceof Integer) largest = Math.max(largest, (Integer) a[i]);
        }
        try {
            m.invoke(null, a);
        } catch (InvocationTargetException e) {
            final Throwable c = e.getCause();
            if (!(c instanceof ArrayIndexOutOfBoundsException && largest > shortest))
                report(m.getName() + " threw " + c);
        } catch (IllegalAccessException e) {
            report(m.getName() + " " + e);
        }
    }

    // The natives named on the command line that have no case of their own;
    // a name this class calls by hand that DeviceNative lacks is reported.
    private static void findOthers(String names) {
        final List<Method> found = new ArrayList<>();
        final Set<String> declared = new HashSet<>();
        for (Method m : DeviceNative.class.getDeclaredMethods()) {
            if (Modifier.isNative(m.getModifiers())) declared.add(m.getName());
        }
        for (String name : BY_HAND) {
            if (!declared.contains(name)) report("no native " + name);
        }
        for (String name : names.split(",")) {
            if (name.isEmpty() || BY_HAND.contains(name)) continue;
            Method m = null;
            for (Method d : DeviceNative.class.getDeclaredMethods()) {
                if (d.getName().equals(name) && Modifier.isNative(d.getModifiers())) m = d;
            }
            if (m == null) {
                report("no native " + name);
            } else {
                found.add(m);
            }
        }
        others = found.toArray(new Method[0]);
    }

    private static void fpEnd() {
        while (DeviceNative.nativeFingerPrintDeinit() != -1) {}
    }

    // The native a thread is in, from its stack: the frame of DeviceNative
    // nearest the top, and the caller's line.
    private static String inNative(Thread t) {
        final StackTraceElement[] stack = t.getStackTrace();
        for (int i = 0; i < stack.length; ++i) {
            if (!stack[i].getClassName().equals(DeviceNative.class.getName())) continue;
            return "DeviceNative." + stack[i].getMethodName()
                    + (i + 1 < stack.length ? " from " + stack[i + 1] : "");
        }
        return stack.length > 0 ? "not in a native: " + stack[0] : "(no stack)";
    }

    public static void main(String[] args) throws Exception {
        final String subsystem = args[1];
        final int threads = Integer.parseInt(args[3]);
        final int calls = Integer.parseInt(args[4]);
        final long seed = Long.parseLong(args[5]);
        extra = Arrays.copyOfRange(args, 6, args.length);
        Loader.load(args[0]);
        if (subsystem.equals("printer")) assets = new AssetManager(extra[0]);
        findOthers(args[2]);

        final Runnable ending;
        switch (subsystem) {
            case "sam": ending = Hammer::samEnd; break;
            case "printer": ending = Hammer::printerEnd; break;
            case "mcr": ending = Hammer::mcrEnd; break;
            case "fingerprint": ending = Hammer::fpEnd; break;
            default: throw new IllegalArgumentException(subsystem);
        }
        final String bound = System.getenv("TH_HAMMER_CALL_BOUND_MS");
        if (bound != null && !bound.isEmpty()) callBoundMs = Long.parseLong(bound);
        inFlight = new AtomicLongArray(threads + 1);
        callers = new Thread[threads + 1];
        callers[threads] = Thread.currentThread();
        final Runnable end = () -> {
            inFlight.set(threads, System.nanoTime());
            ending.run();
            inFlight.set(threads, 0);
        };

        final long startedMs = System.nanoTime() / 1_000_000;
        Thread watchdog = new Thread(() -> {
            try {
                while (true) {
                    Thread.sleep(100);
                    final long now = System.nanoTime();
                    if (now / 1_000_000 - startedMs > WATCHDOG_MS) {
                        System.out.println("hang after " + done.get());
                        Runtime.getRuntime().halt(3);
                    }
                    for (int t = 0; t <= threads; ++t) {
                        final long began = inFlight.get(t);
                        if (began == 0 || (now - began) / 1_000_000 <= callBoundMs) continue;
                        System.out.println("hang: a call has not returned after " + (now - began) / 1_000_000
                                + " ms (its bound " + callBoundMs + " ms), after " + done.get() + " calls");
                        for (int u = 0; u <= threads; ++u) {
                            final long b = inFlight.get(u);
                            if (b != 0 && callers[u] != null)
                                System.out.println("hang:   " + callers[u].getName() + ": " + inNative(callers[u])
                                        + " for " + (now - b) / 1_000_000 + " ms" + (u == t ? ", the one above" : ""));
                        }
                        Runtime.getRuntime().halt(3);
                    }
                }
            } catch (InterruptedException e) {
                return;
            }
        });
        watchdog.setDaemon(true);
        watchdog.start();
        // Everything the run touches is loaded before the first count.
        final SplittableRandom warm = new SplittableRandom(seed);
        end.run();
        final int fdsBefore = openFds();

        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; ++t) {
            final SplittableRandom r = warm.split();
            final int slot = t;
            workers[t] = new Thread(() -> {
                for (int i = 0; i < calls; ++i) {
                    final long start = System.nanoTime();
                    inFlight.set(slot, start);
                    switch (others.length > 0 && r.nextInt(8) == 0 ? "" : subsystem) {
                        case "": otherCall(r); break;
                        case "sam": samCall(r); break;
                        case "printer": printerCall(r); break;
                        case "mcr": mcrCall(r); break;
                        default: fpCall(r); break;
                    }
                    inFlight.set(slot, 0);
                    longestCall.accumulateAndGet((System.nanoTime() - start) / 1_000_000, Math::max);
                    counted();
                }
            });
        }
        System.arraycopy(workers, 0, callers, 0, threads);
        for (Thread w : workers) w.start();
        for (Thread w : workers) w.join();
        end.run();
        final int fdsAfter = openFds();
        watchdog.interrupt();
        System.out.println("summary calls=" + done.get() + " bad=" + bad.get() + " fds_before="
                + fdsBefore + " fds_after=" + fdsAfter + " longest_ms=" + longestCall.get());
    }
}
