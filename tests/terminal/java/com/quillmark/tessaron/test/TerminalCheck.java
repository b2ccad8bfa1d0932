package com.quillmark.tessaron.test;

import android.content.res.AssetManager;
import com.quillmark.tessaron.sdk.DeviceNative;
import com.quillmark.tessaron.terminal.Terminal;
import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.UnaryOperator;

/**
 * Runs as CMD of {@code tessaron-terminal run}: loads the shipped library,
 * drives one peripheral through DeviceNative and steers the terminal through
 * the Terminal class and the ctl command. Exit 0 when every check held, else
 * 1 with the failed check on standard output.
 *
 * <p>args: the library, the ctl program, the case, then the case's files.
 */
public final class TerminalCheck {
    private static final String T1 = "B4000001234567899^TESTCARD/ALEX M^29121011000000123000000";
    private static final String T2 = "4000001234567899=29121011000012300000";
    private static final String T3 = "011234567890123445=000978100000000000000000000000000000000000000000";

    private static String ctlProgram;
    private static final Terminal terminal = Terminal.fromEnvironment();

    private TerminalCheck() {}

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        ctlProgram = args[1];
        String[] files = Arrays.copyOfRange(args, 3, args.length);
        try {
            switch (args[2]) {
                case "mcr": mcr(); break;
                case "sam": sam(); break;
                case "fp1": fingerModel1(files); break;
                case "fp0": fingerModel0(files); break;
                case "printer": printer(files); break;
                case "printer_xoff": printerXoff(); break;
                case "gpio": gpioAndAdc(); break;
                case "serial": serial(); break;
                case "held": search(true); break;
                case "unheld": search(false); break;
                case "cards": cards(files); break;
                case "faulty_cards": faultyCards(); break;
                case "demo_sam": demoSam(files); break;
                default: throw new AssertionError("no case " + args[2]);
            }
        } catch (Throwable t) {
            System.out.println("FAILED: " + t);
            t.printStackTrace(System.out);
            System.exit(1);
        }
        System.out.println("PASSED " + args[2]);
    }

    static void check(boolean ok, String what) {
        if (!ok) throw new AssertionError(what);
    }

    static void equal(long got, long want, String what) {
        if (got != want) throw new AssertionError(what + ": " + got + ", not " + want);
    }

    // `tessaron-terminal ctl WORD...`: its exit status and output lines.
    static List<String> ctl(int status, String... words) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(ctlProgram);
        command.add("ctl");
        command.addAll(Arrays.asList(words));
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        equal(p.waitFor(), status, "exit status of ctl " + String.join(" ", words) + " (" + out + ")");
        List<String> lines = new ArrayList<>(Arrays.asList(out.split("\n", -1)));
        lines.remove(lines.size() - 1);  // after the last newline
        return lines;
    }

    static byte[] hex(String s) {
        return Terminal.bytes(s);
    }

    static String track(int n) {
        byte[] data = new byte[128];
        int len = DeviceNative.nativeMcrGetTrack(n, data);
        check(len >= 1, "track " + n + " length " + len);
        return new String(data, 0, len, StandardCharsets.ISO_8859_1);
    }

    // ---- magnetic stripe reader
    static void mcr() throws Exception {
        equal(DeviceNative.nativeMcrInit(), 13, "init (the mode reply's count)");
        equal(DeviceNative.nativeMcrQuery(), -1, "query before any swipe");
        terminal.mcrSwipe(T1, T2, T3);
        equal(DeviceNative.nativeMcrQuery(), 0, "query after a swipe");
        check(track(1).equals(T1) && track(2).equals(T2) && track(3).equals(T3), "the three tracks");
        // blank tracks, swiped through ctl: the reader's "no data" block gives code 85
        equal(ctl(0, "mcr", "swipe", "-", "1234567890123=4567", "-").size(), 1, "ctl answer");
        equal(DeviceNative.nativeMcrQuery(), 0, "query after the second swipe");
        check(track(1).equals("\u0055") && track(3).equals("\u0055"), "blank tracks give 85");
        check(track(2).equals("1234567890123=4567"), "track 2 of the second swipe");
        try {
            terminal.mcrSwipe("100%", null, null);
            throw new AssertionError("a sentinel in a track was taken");
        } catch (Terminal.Refused e) {
            check(e.getMessage().equals("error: track 1 cannot hold '%'"), e.getMessage());
        }
        equal(DeviceNative.nativeMcrQuery(), -1, "a refused swipe sends nothing");
        equal(DeviceNative.nativeMcrDeInit(), 0, "deinit");
    }

    // ---- contact card reader
    static final byte[] PAYMENT_ATR = hex("3BE900008131FE45514D2D5041592D3031B7");  // offers T=1
    static final byte[] SAM_ATR = hex("3B6800005153414D303031");                     // T=0
    static final byte[] SELECT = hex("00A4040007A000000999010100");
    static final byte[] FCI = hex("6F1A8407A0000009990101A50F500A514D20504159204150508701019000");
    static final byte[] GET_DATA = hex("80CA9F1700");

    static int exchange(int slot, byte[] apdu, byte[] response) {
        return DeviceNative.nativeSamCardExchange(slot, apdu, apdu.length, response, response.length, 0);
    }

    static void sam() throws Exception {
        equal(DeviceNative.nativeSamInit(), 0, "init finds the reader on /dev/ttyS1");
        equal(DeviceNative.nativeSamCardDetect(1), -1010, "slot 1 empty");
        equal(DeviceNative.nativeSamCardDetect(2), -1010, "slot 2 empty");
        terminal.samInsert(1, PAYMENT_ATR);
        check(DeviceNative.nativeSamCardDetect(1) > 0, "a card in slot 1");
        equal(DeviceNative.nativeSamCardDetect(2), -1010, "slot 2 still empty");
        byte[] atr = new byte[64];
        equal(DeviceNative.nativeSamCardOpen(1, 0, atr), 1, "open: the card offers T=1");
        equal((atr[0] & 0xFF) << 8 | (atr[1] & 0xFF), PAYMENT_ATR.length, "ATR length bytes");
        check(Arrays.equals(Arrays.copyOfRange(atr, 2, 2 + PAYMENT_ATR.length), PAYMENT_ATR), "the ATR");
        terminal.samRespond(1, FCI);
        byte[] response = new byte[256];
        equal(exchange(1, SELECT, response), FCI.length, "SELECT answered with the queued response");
        check(Arrays.equals(Arrays.copyOf(response, FCI.length), FCI), "the queued response");
        equal(exchange(1, GET_DATA, response), 2, "an empty queue answers");
        check(response[0] == (byte) 0x90 && response[1] == 0x00, "an empty queue answers 9000");
        List<String> apdus = ctl(0, "sam", "apdus", "1");
        check(apdus.equals(Arrays.asList(Terminal.hex(SELECT), Terminal.hex(GET_DATA))), "apdus: " + apdus);
        equal(ctl(0, "sam", "apdus", "1").size(), 0, "apdus since the last sam apdus");

        // slot 2 steered through ctl; its log is its own
        ctl(0, "sam", "insert", "2", Terminal.hex(SAM_ATR));
        ctl(0, "sam", "respond", "2", "6A82", "9000");
        equal(DeviceNative.nativeSamCardOpen(2, 0, atr), 0, "open: the SAM offers T=0");
        equal(exchange(2, SELECT, response), 2, "first queued response");
        check(response[0] == 0x6A && response[1] == (byte) 0x82, "6A82 first");
        equal(exchange(2, GET_DATA, response), 2, "second queued response");
        check(response[0] == (byte) 0x90, "then 9000");
        equal(terminal.samApdus(1).size(), 0, "slot 1 received nothing more");
        List<byte[]> two = terminal.samApdus(2);
        check(two.size() == 2 && Arrays.equals(two.get(0), SELECT) && Arrays.equals(two.get(1), GET_DATA),
              "slot 2's APDUs");

        terminal.samRemove(1);
        equal(DeviceNative.nativeSamCardDetect(1), -1010, "the card is out");
        check(exchange(1, SELECT, response) <= -1000, "no exchange without a card");
        check(DeviceNative.nativeSamCardDetect(2) > 0, "slot 2 keeps its card");
        try {
            terminal.samRespond(1, hex("9000"));
            throw new AssertionError("a response was queued for no card");
        } catch (Terminal.Refused e) {
            check(e.getMessage().equals("error: no card in slot 1"), e.getMessage());
        }
        DeviceNative.nativeSamDeinit();
    }

    // ---- cards that answer by the command: a program, a lambda
    static final byte[] SELECT_OTHER = hex("00A4040007A000000999020200");
    static final byte[] GPO = hex("80A8000002830000");
    static final byte[] READ_1 = hex("00B2010C00");
    static final byte[] READ_2 = hex("00B2020C00");
    // CDOL1's data: amount 12.34, other amount 0, unpredictable number 0A0B0C0D, type 00
    static final byte[] GENERATE_AC = hex("80AE800011" + "000000001234" + "000000000000" + "0A0B0C0D" + "00" + "00");
    static final byte[] GPO_RESPONSE = hex("770A820219809404080102009000");
    static final byte[] RECORD_1 = hex("70105A0840000012345678995F24032912319000");
    static final byte[] RECORD_2 = hex("700E8C0C9F02069F03069F37049F35019000");
    // the cryptogram: the amount's last 4 bytes, then the unpredictable number
    static final byte[] CRYPTOGRAM = hex("77149F2701809F360200019F2608" + "00001234" + "0A0B0C0D" + "9000");
    static final byte[] NOT_FOUND = hex("6A82");
    static final byte[] CONDITIONS = hex("6985");

    /** The card of cards/payment_card.sh, in Java. */
    static final class PaymentCard implements UnaryOperator<byte[]> {
        private boolean gpo;

        @Override
        public byte[] apply(byte[] apdu) {
            String a = Terminal.hex(apdu);
            if (Arrays.equals(apdu, SELECT)) return FCI;
            if (a.startsWith("00A40400")) return NOT_FOUND;
            if (Arrays.equals(apdu, GPO)) {
                gpo = true;
                return GPO_RESPONSE;
            }
            if (Arrays.equals(apdu, READ_1)) return RECORD_1;
            if (Arrays.equals(apdu, READ_2)) return RECORD_2;
            if (a.startsWith("80AE800011") && apdu.length == 23) {
                if (!gpo) return CONDITIONS;
                byte[] r = Arrays.copyOf(hex("77149F2701809F360200019F2608"), 24);
                System.arraycopy(apdu, 5 + 2, r, 14, 4);
                System.arraycopy(apdu, 5 + 12, r, 18, 4);
                r[22] = (byte) 0x90;
                return r;
            }
            return hex("6D00");
        }
    }

    // A flow of exchanges: the command, the response it must get.
    static void flow(int slot, byte[][][] steps, String what) throws Exception {
        terminal.samApdus(slot);  // what earlier cards received
        byte[] atr = new byte[64];
        equal(DeviceNative.nativeSamCardOpen(slot, 0, atr), 1, what + ": open (T=1)");
        byte[] response = new byte[256];
        List<String> sent = new ArrayList<>();
        for (byte[][] step : steps) {
            int n = exchange(slot, step[0], response);
            check(n == step[1].length && Arrays.equals(Arrays.copyOf(response, n), step[1]),
                  what + ": " + Terminal.hex(step[0]) + " answered " + n + " "
                  + (n > 0 ? Terminal.hex(Arrays.copyOf(response, n)) : "") + ", not " + Terminal.hex(step[1]));
            sent.add(Terminal.hex(step[0]));
        }
        List<String> apdus = new ArrayList<>();
        for (byte[] apdu : terminal.samApdus(slot)) apdus.add(Terminal.hex(apdu));
        check(apdus.equals(sent), what + ": the card received " + apdus);
    }

    static final byte[][][] IN_ORDER = {
        {SELECT, FCI}, {GPO, GPO_RESPONSE}, {READ_1, RECORD_1}, {READ_2, RECORD_2},
        {GENERATE_AC, CRYPTOGRAM}, {SELECT_OTHER, NOT_FOUND},
    };
    // records before the processing options, a cryptogram asked too early
    static final byte[][][] OTHER_ORDER = {
        {SELECT_OTHER, NOT_FOUND}, {SELECT, FCI}, {READ_2, RECORD_2}, {GENERATE_AC, CONDITIONS},
        {GPO, GPO_RESPONSE}, {READ_1, RECORD_1},
    };

    static void cards(String[] files) throws Exception {
        String program = files[0];
        equal(DeviceNative.nativeSamInit(), 0, "init");
        for (byte[][][] order : new byte[][][][] {IN_ORDER, OTHER_ORDER}) {
            String name = order == IN_ORDER ? "in order" : "other order";
            ctl(0, "sam", "insert", "1", Terminal.hex(PAYMENT_ATR), "--program", "/bin/sh", program);
            check(DeviceNative.nativeSamCardDetect(1) > 0, "program card: in");
            check(ctl(1, "sam", "respond", "1", "9000").equals(List.of("error: the card in slot 1 answers from its program")),
                  "responses queued for a program card");
            flow(1, order, "program card, " + name);
            terminal.samInsert(2, PAYMENT_ATR, new PaymentCard());
            flow(2, order, "lambda card, " + name);
        }
        // taken out: the program's input closed, the lambda's socket too
        terminal.samRemove(1);
        terminal.samRemove(2);
        equal(DeviceNative.nativeSamCardDetect(1), -1010, "program card out");
        equal(DeviceNative.nativeSamCardDetect(2), -1010, "lambda card out");
        DeviceNative.nativeSamDeinit();
    }

    // The low-level status a mute card gives: -1012; in ms, how long it took.
    static long mute(int slot, byte[] apdu, String what) {
        byte[] response = new byte[256];
        long start = System.nanoTime();
        equal(exchange(slot, apdu, response), -1012, what + ": the exchange fails as for a mute card");
        return (System.nanoTime() - start) / 1000000;
    }

    static void nextCardWorks(String what) throws Exception {
        terminal.samInsert(1, PAYMENT_ATR, new PaymentCard());
        flow(1, new byte[][][] {{SELECT, FCI}, {GPO, GPO_RESPONSE}}, what + ", the next card");
    }

    static void faultyCards() throws Exception {
        equal(DeviceNative.nativeSamInit(), 0, "init");
        byte[] atr = new byte[64];
        String hexAtr = Terminal.hex(PAYMENT_ATR);
        // a program that dies: mute for that exchange, then out of its slot
        ctl(0, "sam", "insert", "1", hexAtr, "--program", "/bin/sh", "-c", "read apdu; exit 3");
        equal(DeviceNative.nativeSamCardOpen(1, 0, atr), 1, "dies: open");
        mute(1, READ_1, "dies");
        equal(DeviceNative.nativeSamCardDetect(1), -1010, "dies: the card is out");
        nextCardWorks("dies");
        // a program that ends between commands: the card is out once it has ended
        ctl(0, "sam", "insert", "1", hexAtr, "--program", "/bin/sh", "-c", "exit 0");
        long until = System.nanoTime() + 10_000_000_000L;
        while (DeviceNative.nativeSamCardDetect(1) != -1010) {
            check(System.nanoTime() < until, "ended: the card is still in 10 s later");
            Thread.sleep(20);
        }
        nextCardWorks("ended");
        // garbage and a late answer: mute for good, the card stays in
        String[][] programs = {{"garbage", "read apdu; echo 9O00; cat >/dev/null"},
                               {"late", "read apdu; sleep 5; echo 9000"}};
        for (String[] p : programs) {
            ctl(0, "sam", "insert", "1", hexAtr, "--program", "/bin/sh", "-c", p[1]);
            equal(DeviceNative.nativeSamCardOpen(1, 0, atr), 1, p[0] + ": open");
            long took = mute(1, READ_1, p[0]);
            if (p[0].equals("late")) {
                // the reader waits its bound (2 s) for the card, not the program's 5 s
                check(took >= 1900 && took < 4500, "late: the exchange took " + took + " ms");
            }
            check(DeviceNative.nativeSamCardDetect(1) > 0, p[0] + ": the mute card stays in");
            check(mute(1, READ_2, p[0] + ", again") < 1900, p[0] + ": a mute card is not asked again");
            nextCardWorks(p[0]);
        }
        // answered "mute": that command only
        ctl(0, "sam", "insert", "1", hexAtr, "--program", "/bin/sh", "-c",
            "read apdu; echo mute; read apdu; echo 6A82");
        DeviceNative.nativeSamCardOpen(1, 0, atr);
        mute(1, READ_1, "mute answer");
        byte[] response = new byte[256];
        equal(exchange(1, READ_2, response), 2, "the card answers the next command");
        // the lambda's rules: null is mute; a late answer or a short response makes it mute for good
        terminal.samInsert(1, PAYMENT_ATR, apdu -> Arrays.equals(apdu, READ_1) ? null : FCI);
        DeviceNative.nativeSamCardOpen(1, 0, atr);
        mute(1, READ_1, "lambda null");
        equal(exchange(1, SELECT, response), FCI.length, "lambda: the next command answered");
        terminal.samInsert(1, PAYMENT_ATR, apdu -> new byte[] {(byte) 0x90});
        DeviceNative.nativeSamCardOpen(1, 0, atr);
        mute(1, SELECT, "lambda short response");
        mute(1, SELECT, "lambda short response, mute for good");
        terminal.samInsert(1, PAYMENT_ATR, apdu -> {
            try {
                Thread.sleep(5000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            return FCI;
        });
        DeviceNative.nativeSamCardOpen(1, 0, atr);
        long took = mute(1, SELECT, "lambda late");
        check(took >= 1900 && took < 4500, "lambda late: the exchange took " + took + " ms");
        nextCardWorks("lambda late");
        terminal.samRemove(1);
        DeviceNative.nativeSamDeinit();
    }

    // ---- the demo's card reader part (demo/demo_sam.cpp), its lines as the demo prints them;
    // with a file, the card reader plays the conversation recorded in it
    static String spaced(byte[] data, int from, int count) {
        StringBuilder s = new StringBuilder();
        for (int i = from; i < from + count && i < data.length; i++) s.append(String.format("%02X ", data[i] & 0xFF));
        return s.toString();
    }

    static void demoSam(String[] files) throws Exception {
        if (files.length > 0) terminal.samReplay(Path.of(files[0]));
        int found = DeviceNative.nativeSamInit();
        System.out.println("nativeSamInit: " + found + (found == 0 ? " (reader found)" : ""));
        for (int slot = 1; found == 0 && slot <= 2; slot++) {
            System.out.println("slot " + slot + ": detect " + DeviceNative.nativeSamCardDetect(slot));
            byte[] atr = new byte[64];
            int protocol = DeviceNative.nativeSamCardOpen(slot, 0, atr);
            int len = (atr[0] & 0xFF) << 8 | (atr[1] & 0xFF);
            System.out.println("slot " + slot + ": open " + protocol + " (T=" + protocol + "), ATR " + len
                               + " bytes: " + spaced(atr, 2, len));
            byte[] response = new byte[256];
            int n = exchange(slot, SELECT, response);
            System.out.println("slot " + slot + ": SELECT " + spaced(SELECT, 0, SELECT.length) + "-> " + n
                               + " bytes: " + (n > 0 ? spaced(response, 0, n) : ""));
            DeviceNative.nativeSamCardClose(slot);
        }
        DeviceNative.nativeSamDeinit();
        if (files.length > 0) {
            System.out.println("replayed: " + terminal.samReplayed());
            terminal.samReplayOff();
            try {
                terminal.samReplayed();
                throw new AssertionError("a replay after sam replay off");
            } catch (Terminal.Refused e) {
                check(e.getMessage().equals("error: no replay (sam replay FILE)"), e.getMessage());
            }
        }
    }

    // ---- fingerprint sensor
    static byte[] raster(String pgm) throws Exception {
        byte[] file = Files.readAllBytes(Path.of(pgm));
        // the gtest writes "P5\n<w> <h>\n255\n" then the pixels
        int newlines = 0, at = 0;
        while (newlines < 3) if (file[at++] == '\n') ++newlines;
        return Arrays.copyOfRange(file, at, file.length);
    }

    // One capture; its verdict, and its pixels compared with the image's.
    static void capture(byte[] want, String what) {
        int size = 1078 + DeviceNative.nativeFingerPrintGetImageWidth()
                * DeviceNative.nativeFingerPrintGetImageHeight();
        byte[] bmp = new byte[size];
        int verdict = DeviceNative.nativeFingerPrintGetImage(bmp);
        check(verdict >= 0 && verdict <= 2, what + ": verdict " + verdict);
        check(bmp[0] == 'B' && bmp[1] == 'M', what + ": a BMP");
        check(Arrays.equals(Arrays.copyOfRange(bmp, 1078, size), want), what + ": the finger's pixels");
    }

    static void fingerModel1(String[] files) throws Exception {
        equal(DeviceNative.nativeFingerPrintGetImageWidth(), 192, "model 1 width");
        equal(DeviceNative.nativeFingerPrintGetImageHeight(), 192, "model 1 height");
        equal(DeviceNative.nativeFingerPrintInit(), 0, "init");
        byte[] bmp = new byte[1078 + 192 * 192];
        equal(DeviceNative.nativeFingerPrintGetImage(bmp), 9, "no finger: the sensor finds none");
        terminal.fpPlace(Path.of(files[0]));
        capture(raster(files[0]), "placed finger");
        capture(raster(files[0]), "the finger stays");
        ctl(0, "fp", "place", files[1]);
        capture(raster(files[1]), "another finger");
        terminal.fpLift();
        equal(DeviceNative.nativeFingerPrintGetImage(bmp), 9, "lifted: none again");
        List<String> refused = ctl(1, "fp", "place", files[2]);
        check(refused.equals(List.of("error: " + files[2] + " is 152 x 200; the model 1 sensor takes 192 x 192")),
              "a model 0 image refused: " + refused);
        equal(DeviceNative.nativeFingerPrintDeinit(), 0, "deinit");
    }

    static void fingerModel0(String[] files) throws Exception {
        equal(DeviceNative.nativeFingerPrintGetImageWidth(), 152, "model 0 width");
        equal(DeviceNative.nativeFingerPrintGetImageHeight(), 200, "model 0 height");
        equal(DeviceNative.nativeFingerPrintInit(), 0, "init identifies the sensor over SPI");
        terminal.fpPlace(Path.of(files[0]));
        capture(raster(files[0]), "placed finger");
        terminal.fpLift();
        // without a finger the capture waits, as the sensor's driver does
        final byte[] bmp = new byte[1078 + 152 * 200];
        final int[] verdict = {-100};
        Thread waiting = new Thread(() -> verdict[0] = DeviceNative.nativeFingerPrintGetImage(bmp));
        waiting.start();
        waiting.join(500);
        check(waiting.isAlive(), "a capture without a finger waits");
        terminal.fpPlace(Path.of(files[1]));
        waiting.join(20000);
        check(!waiting.isAlive(), "the waiting capture ends once a finger is placed");
        check(verdict[0] >= 0 && verdict[0] <= 2, "verdict of the waited capture " + verdict[0]);
        check(Arrays.equals(Arrays.copyOfRange(bmp, 1078, bmp.length), raster(files[1])),
              "the waited capture has the finger's pixels");
        equal(DeviceNative.nativeFingerPrintDeinit(), 0, "deinit");
    }

    // ---- receipt printer
    static String sha256(byte[] data) throws Exception {
        StringBuilder s = new StringBuilder();
        for (byte b : MessageDigest.getInstance("SHA-256").digest(data)) s.append(String.format("%02x", b & 0xFF));
        return s.toString();
    }

    static void printer(String[] files) throws Exception {
        equal(DeviceNative.nativePrinterProbe(), 0, "probe");
        equal(DeviceNative.nativePrinterGetModel(), 1, "model PRN 2103");
        check(terminal.printerFirmware() == null, "no update yet");
        equal(ctl(0, "printer", "firmware").size(), 1, "ctl printer firmware");
        check(ctl(0, "printer", "firmware").get(0).equals("none"), "none before any update");
        String assets = System.getenv("TESSARON_ASSETS");
        byte[] image = Files.readAllBytes(Path.of(assets, files[0]));
        equal(DeviceNative.nativePrinterFwUpdate(new AssetManager(assets), files[0]), 0, "update");
        Terminal.Firmware f = terminal.printerFirmware();
        check(f != null, "an update was recorded");
        // the library fills the last block up with 0xFF: that is what the printer gets
        int blocks = (image.length + 255) / 256;
        byte[] sent = Arrays.copyOf(image, blocks * 256);
        Arrays.fill(sent, image.length, sent.length, (byte) 0xFF);
        equal(f.blocks, blocks, "blocks");
        equal(f.bytes, sent.length, "bytes");
        check(f.sha256.equals(sha256(sent)), "sha256 " + f.sha256);
        check(ctl(0, "printer", "firmware").get(0).equals(
                "blocks " + blocks + " bytes " + sent.length + " sha256 " + sha256(sent)), "ctl's line");

        terminal.printerSet("absent");
        check(!Files.exists(Path.of("/dev/printer")), "the node is gone");
        equal(DeviceNative.nativePrinterProbe(), -1, "no printer");
        terminal.printerSet("silent");
        check(Files.exists(Path.of("/dev/printer")), "the node is back");
        equal(DeviceNative.nativePrinterProbe(), -1, "a silent printer");
        equal(DeviceNative.nativePrinterGetModel(), 0, "a silent printer's model");
        ctl(0, "printer", "set", "ready");
        equal(DeviceNative.nativePrinterProbe(), 0, "ready again");
        equal(DeviceNative.nativePrinterGetModel(), 1, "and its model");
    }

    static void printerXoff() throws Exception {
        terminal.printerSet("xoff");
        long start = System.nanoTime();
        equal(DeviceNative.nativePrinterProbe(), -1, "a printer holding XOFF");
        long took = (System.nanoTime() - start) / 1000000;
        // the library counts whole milliseconds from a truncated start: up to 1 ms short
        check(took >= 4990, "the probe waited out the stall time: " + took + " ms");
        terminal.printerSet("ready");
        equal(DeviceNative.nativePrinterProbe(), 0, "XON: ready again");
    }

    // ---- GPIO and ADC
    static final String LINE = "/sys/class/gpio/gpio68";

    static void gpioAndAdc() throws Exception {
        check(!Files.exists(Path.of(LINE)), "not exported yet");
        equal(DeviceNative.nativeGpioInit(68), 2, "export writes \"68\"");
        check(Files.exists(Path.of(LINE, "direction")) && Files.exists(Path.of(LINE, "value")),
              "export made direction and value");
        Terminal.GpioLine l = terminal.gpioGet(68);
        check(!l.output && l.value == 0, "a new line is an input");
        equal(DeviceNative.nativeGpioInit(68), -1, "a second export is refused (busy)");
        DeviceNative.nativeGpioSetMode(68, 1);
        DeviceNative.nativeGpioSetValue(68, 1);
        l = terminal.gpioGet(68);
        check(l.output && l.value == 1, "out, 1");
        equal(DeviceNative.nativeGpioGetValue(68), 1, "an output reads back its level");
        DeviceNative.nativeGpioSetValue(68, 0);
        check(ctl(0, "gpio", "get", "68").equals(List.of("direction out value 0")), "ctl gpio get");
        equal(DeviceNative.nativeGpioGetValue(68), 0, "read back 0");
        DeviceNative.nativeGpioSetMode(68, 0);
        terminal.gpioSet(68, 1);
        equal(DeviceNative.nativeGpioGetValue(68), 1, "input set to 1");
        ctl(0, "gpio", "set", "68", "0");
        equal(DeviceNative.nativeGpioGetValue(68), 0, "input set to 0");
        l = terminal.gpioGet(68);
        check(!l.output && l.value == 0, "in, with the last value written");
        DeviceNative.nativeGpioDeInit(68);
        check(!Files.exists(Path.of(LINE)), "unexport removed the line");
        equal(DeviceNative.nativeGpioGetValue(68), 0, "no line: 0");
        equal(DeviceNative.nativeGpioInit(68), 2, "exported again");
        DeviceNative.nativeGpioDeInit(68);

        terminal.adcSet(3, 1234);
        equal(DeviceNative.nativeAdcGetValue(3), 1234, "ADC 3");
        ctl(0, "adc", "set", "0", "4095");
        equal(DeviceNative.nativeAdcGetValue(0), 4095, "ADC 0");
        equal(DeviceNative.nativeAdcGetValue(7), 0, "ADC 7 untouched");
        equal(DeviceNative.nativeAdcGetValue(8), 0, "no ADC 8");
    }

    // ---- the hold: the card reader search while the terminal's host is stopped
    static void signal(String sig, long pid) throws Exception {
        equal(new ProcessBuilder("kill", "-" + sig, Long.toString(pid)).start().waitFor(), 0, "kill -" + sig);
    }

    static void search(boolean held) throws Exception {
        long host = ProcessHandle.current().parent().orElseThrow().pid();
        signal("STOP", host);
        try {
            if (!held) {
                // without the preloaded library the card reader's model wait (SAM_MODEL_TIMEOUT_MS) runs out
                equal(DeviceNative.nativeSamInit(), -1000, "unheld: no reader answers in time");
                return;
            }
            final int[] found = {-1};
            Thread search = new Thread(() -> found[0] = DeviceNative.nativeSamInit());
            search.start();
            search.join(300);
            check(search.isAlive(), "the search holds while the host is stopped");
            signal("CONT", host);
            search.join(20000);
            check(!search.isAlive(), "the search ends once the host runs");
            equal(found[0], 0, "the reader is found");
        } finally {
            signal("CONT", host);
        }
        DeviceNative.nativeSamDeinit();
    }

    // ---- plain serial ports
    static void serial() throws Exception {
        String[] ports = {"/dev/ttyS3", "/dev/ttyS4"};
        for (int i = 0; i < 2; i++) {
            String path = ports[i], other = ports[1 - i];
            FileDescriptor fd = DeviceNative.nativeSerialPortOpen(path, 115200, 8, 1, 'N', 'N');
            check(fd != null, "open " + path);
            byte[] in = {0x01, 0x02, 0x7F, (byte) 0xFF, (byte) i};
            terminal.serialSend(path, in);
            byte[] buf = new byte[64];
            int n = DeviceNative.nativeSerialPortRead(fd, buf, buf.length);
            check(n == in.length && Arrays.equals(Arrays.copyOf(buf, n), in), path + ": read what the far end sent");
            byte[] out = ("hello from " + path).getBytes(StandardCharsets.US_ASCII);
            equal(DeviceNative.nativeSerialPortWrite(fd, out, out.length), out.length, "write");
            check(Arrays.equals(terminal.serialReceived(path), out), path + ": the far end got it");
            equal(terminal.serialReceived(other).length, 0, "nothing on " + other);
            check(ctl(0, "serial", path, "received").equals(List.of("")), "received since the last call: none");
            ctl(0, "serial", path, "send", "414243");
            n = DeviceNative.nativeSerialPortRead(fd, buf, buf.length);
            check(n == 3 && buf[0] == 'A' && buf[2] == 'C', path + ": bytes sent through ctl");
            DeviceNative.nativeSerialPortClose(fd);
        }
    }
}
