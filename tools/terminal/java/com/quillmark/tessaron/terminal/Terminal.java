package com.quillmark.tessaron.terminal;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.UnaryOperator;

/**
 * The control channel of the simulated terminal that {@code tessaron-terminal run}
 * makes for a test: the commands of {@code tessaron-terminal ctl}, as methods.
 * Each call returns once the terminal has done what it asks, so the next native
 * call already meets it (a swipe is on the line, a card in its slot).
 *
 * <p>A refused command (bad arguments, no such slot, a file that is not an image
 * of the sensor's size) throws {@link Refused} with the terminal's reason. Java
 * 16 or later (Unix domain sockets).
 */
public final class Terminal {
    /** The terminal refused a command; the message is its reason. */
    public static final class Refused extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Refused(String why) {
            super(why);
        }
    }

    /** What {@code printer firmware} reports of the last firmware update. */
    public static final class Firmware {
        public final int blocks;
        public final long bytes;
        /** SHA-256 of the image the printer took in, lowercase hex. */
        public final String sha256;

        Firmware(int blocks, long bytes, String sha256) {
            this.blocks = blocks;
            this.bytes = bytes;
            this.sha256 = sha256;
        }
    }

    /** What the library last wrote to a GPIO line ({@code gpio get}). */
    public static final class GpioLine {
        public final boolean output;
        public final int value;

        GpioLine(boolean output, int value) {
            this.output = output;
            this.value = value;
        }
    }

    private static final char SEPARATOR = '\u001f';
    private final Path channel;

    /** The terminal of this process: the channel named by TESSARON_TERMINAL. */
    public static Terminal fromEnvironment() {
        String path = System.getenv("TESSARON_TERMINAL");
        if (path == null || path.isEmpty()) {
            throw new IllegalStateException(
                    "TESSARON_TERMINAL is not set: run the test inside `tessaron-terminal run`");
        }
        return new Terminal(Path.of(path));
    }

    public Terminal(Path channel) {
        this.channel = channel;
    }

    /** Sends one command, word by word as for ctl; returns the answer's lines. */
    public List<String> command(String... words) {
        StringBuilder request = new StringBuilder();
        for (int i = 0; i < words.length; i++) {
            if (words[i].indexOf('\n') >= 0 || words[i].indexOf(SEPARATOR) >= 0) {
                throw new IllegalArgumentException("a word may not hold a newline or U+001F");
            }
            if (i > 0) request.append(SEPARATOR);
            request.append(words[i]);
        }
        request.append('\n');
        try (SocketChannel socket = SocketChannel.open(StandardProtocolFamily.UNIX)) {
            socket.connect(UnixDomainSocketAddress.of(channel));
            ByteBuffer out = ByteBuffer.wrap(request.toString().getBytes(StandardCharsets.UTF_8));
            while (out.hasRemaining()) socket.write(out);
            List<String> lines = readAnswer(socket);
            String head = lines.remove(0);
            if (!head.startsWith("0 ")) {
                throw new Refused(lines.isEmpty() ? head : lines.get(0));
            }
            return lines;
        } catch (IOException e) {
            throw new IllegalStateException("the terminal at " + channel + " cannot be reached", e);
        }
    }

    // The head "S N" and its N lines.
    private static List<String> readAnswer(SocketChannel socket) throws IOException {
        ByteArrayOutputStream raw = new ByteArrayOutputStream();
        ByteBuffer in = ByteBuffer.allocate(4096);
        for (;;) {
            // the last piece is a line not yet ended
            String[] lines = raw.toString(StandardCharsets.UTF_8).split("\n", -1);
            if (lines.length > 1) {
                int want = 1 + Integer.parseInt(lines[0].split(" ")[1]);
                if (lines.length - 1 >= want) {
                    return new ArrayList<>(Arrays.asList(lines).subList(0, want));
                }
            }
            in.clear();
            if (socket.read(in) < 0) throw new IOException("the terminal hung up");
            raw.write(in.array(), 0, in.position());
        }
    }

    // ---- the magnetic stripe reader

    /** One swipe of these track texts, without sentinels; null or "" for a blank track. */
    public void mcrSwipe(String track1, String track2, String track3) {
        command("mcr", "swipe", track(track1), track(track2), track(track3));
    }

    private static String track(String text) {
        return text == null || text.isEmpty() ? "-" : text;
    }

    // ---- the contact card reader (slots 1 and 2, as DeviceNative numbers them)

    public void samInsert(int slot, byte[] atr) {
        command("sam", "insert", Integer.toString(slot), hex(atr));
    }

    /**
     * Inserts a card whose responses {@code card} gives, in this JVM: it is called with each
     * command APDU the card receives and returns the response APDU (2 bytes or more), or null
     * for a card that does not answer that command (the reader reports a mute card). It runs
     * on a thread of this class while the native call that sent the command waits, and must
     * answer within 2 s. A response shorter than 2 bytes or a late one makes the card mute for
     * good; an exception (told on standard error) ends the card: that exchange is mute and the
     * card is out. The rules are those of a card program ({@code sam insert SLOT ATR-HEX --program}).
     *
     * <p>The channel: this method serves a Unix domain socket in a new temporary directory and
     * the terminal connects to it ({@code sam insert SLOT ATR-HEX --socket PATH}); one line of
     * hex each way per command. The card is taken out by {@link #samRemove}, by another insert
     * into the slot, or when the terminal ends.
     */
    public void samInsert(int slot, byte[] atr, UnaryOperator<byte[]> card) {
        Path dir;
        ServerSocketChannel server;
        try {
            dir = Files.createTempDirectory("tessaron-card");
            Path socket = dir.resolve("slot" + slot);
            server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
            server.bind(UnixDomainSocketAddress.of(socket));
        } catch (IOException e) {
            throw new IllegalStateException("cannot serve the card's socket", e);
        }
        Path socket = dir.resolve("slot" + slot);
        Thread serving = new Thread(() -> serveCard(server, dir, socket, card), "tessaron-card-slot" + slot);
        serving.setDaemon(true);
        serving.start();
        try {
            command("sam", "insert", Integer.toString(slot), hex(atr), "--socket", socket.toString());
        } catch (RuntimeException e) {
            closeQuietly(server);
            throw e;
        }
    }

    // One connection from the terminal: a line in, the card's line out, until it hangs up.
    private static void serveCard(ServerSocketChannel server, Path dir, Path socket, UnaryOperator<byte[]> card) {
        try (SocketChannel peer = server.accept()) {
            closeQuietly(server);
            Files.deleteIfExists(socket);
            Files.deleteIfExists(dir);
            ByteArrayOutputStream line = new ByteArrayOutputStream();
            ByteBuffer in = ByteBuffer.allocate(4096);
            for (;;) {
                in.clear();
                if (peer.read(in) < 0) return;
                for (int i = 0; i < in.position(); i++) {
                    byte b = in.get(i);
                    if (b != '\n') {
                        line.write(b);
                        continue;
                    }
                    byte[] response;
                    try {
                        response = card.apply(bytes(line.toString(StandardCharsets.US_ASCII)));
                    } catch (RuntimeException | Error e) {
                        System.err.println("tessaron-terminal card: " + e);
                        return;  // the card ends: the terminal reports it
                    }
                    line.reset();
                    String answer = (response == null ? "mute" : hex(response)) + "\n";
                    ByteBuffer out = ByteBuffer.wrap(answer.getBytes(StandardCharsets.US_ASCII));
                    while (out.hasRemaining()) peer.write(out);
                }
            }
        } catch (IOException e) {
            // the terminal hung up: the card is out
        } finally {
            closeQuietly(server);
            try {
                Files.deleteIfExists(socket);
                Files.deleteIfExists(dir);
            } catch (IOException e) {
                // left in the temporary directory
            }
        }
    }

    private static void closeQuietly(ServerSocketChannel server) {
        try {
            server.close();
        } catch (IOException e) {
            // closing only
        }
    }

    /** Plays the card reader's conversation recorded in a log of the library's trace. */
    public void samReplay(Path log) {
        command("sam", "replay", log.toAbsolutePath().toString());
    }

    /** Back to the simulated reader. */
    public void samReplayOff() {
        command("sam", "replay", "off");
    }

    /** "frames K of N", or "differs at frame K: want HEX got HEX". */
    public String samReplayed() {
        return command("sam", "replayed").get(0);
    }

    public void samRemove(int slot) {
        command("sam", "remove", Integer.toString(slot));
    }

    /** Queues responses for the card's next commands (an empty queue answers 9000). */
    public void samRespond(int slot, byte[]... responses) {
        String[] words = new String[3 + responses.length];
        words[0] = "sam";
        words[1] = "respond";
        words[2] = Integer.toString(slot);
        for (int i = 0; i < responses.length; i++) words[3 + i] = hex(responses[i]);
        command(words);
    }

    /** The command APDUs the card received since the last call, oldest first. */
    public List<byte[]> samApdus(int slot) {
        List<byte[]> apdus = new ArrayList<>();
        for (String line : command("sam", "apdus", Integer.toString(slot))) apdus.add(bytes(line));
        return apdus;
    }

    // ---- the fingerprint sensor

    /** A finger whose image is this 8-bit PGM, of the sensor's width and height. */
    public void fpPlace(Path pgm) {
        command("fp", "place", pgm.toAbsolutePath().toString());
    }

    public void fpLift() {
        command("fp", "lift");
    }

    // ---- the receipt printer

    /** "ready", "absent" (no node), "silent" (answers nothing) or "xoff" (holds XOFF). */
    public void printerSet(String state) {
        command("printer", "set", state);
    }

    /** The last firmware update the printer took in, or null before any. */
    public Firmware printerFirmware() {
        String line = command("printer", "firmware").get(0);
        if (line.equals("none")) return null;
        String[] w = line.split(" ");
        return new Firmware(Integer.parseInt(w[1]), Long.parseLong(w[3]), w[5]);
    }

    // ---- GPIO and ADC

    /** The level the library reads from input line n. */
    public void gpioSet(int line, int level) {
        command("gpio", "set", Integer.toString(line), Integer.toString(level));
    }

    public GpioLine gpioGet(int line) {
        String[] w = command("gpio", "get", Integer.toString(line)).get(0).split(" ");
        return new GpioLine(w[1].equals("out"), Integer.parseInt(w[3]));
    }

    /** The value the library reads from ADC channel n. */
    public void adcSet(int channel, int value) {
        command("adc", "set", Integer.toString(channel), Integer.toString(value));
    }

    // ---- plain serial ports (/dev/ttyS3, /dev/ttyS4)

    /** Bytes the far end sends to the library. */
    public void serialSend(String path, byte[] data) {
        command("serial", path, "send", hex(data));
    }

    /** The bytes the library wrote since the last call. */
    public byte[] serialReceived(String path) {
        return bytes(command("serial", path, "received").get(0));
    }

    // ---- hex

    public static String hex(byte[] data) {
        StringBuilder s = new StringBuilder();
        for (byte b : data) s.append(String.format("%02X", b & 0xFF));
        return s.toString();
    }

    public static byte[] bytes(String hex) {
        byte[] out = new byte[hex.length() / 2];
        for (int i = 0; i < out.length; i++) {
            out[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        }
        return out;
    }
}
