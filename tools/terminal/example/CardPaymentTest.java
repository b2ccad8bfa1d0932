import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;

import android.content.res.AssetManager;
import android.graphics.Bitmap;
import com.quillmark.tessaron.sdk.DeviceNative;
import com.quillmark.tessaron.terminal.Terminal;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import org.junit.BeforeClass;
import org.junit.Test;

public class CardPaymentTest {
    private static final Terminal terminal = Terminal.fromEnvironment();

    @BeforeClass
    public static void loadLibrary() {
        System.loadLibrary("quillmark-tessaron");
    }

    @Test
    public void readsTheSwipedCard() {
        assertEquals(13, DeviceNative.nativeMcrInit());
        terminal.mcrSwipe("B4000001234567899^TESTCARD/ALEX M^29121011000000123000000",
                          "4000001234567899=29121011000012300000", null);
        assertEquals(0, DeviceNative.nativeMcrQuery());
        byte[] track = new byte[128];
        int length = DeviceNative.nativeMcrGetTrack(2, track);
        assertEquals("4000001234567899=29121011000012300000",
                     new String(track, 0, length, StandardCharsets.US_ASCII));
        DeviceNative.nativeMcrDeInit();
    }

    @Test
    public void selectsThePaymentApplication() {
        assertEquals(0, DeviceNative.nativeSamInit());
        terminal.samInsert(1, Terminal.bytes("3BE900008131FE45514D2D5041592D3031B7"));
        terminal.samRespond(1, Terminal.bytes("6F0A8408A0000009990101019000"));
        byte[] atr = new byte[64];
        assertEquals(1, DeviceNative.nativeSamCardOpen(1, 0, atr));  // the card offers T=1
        byte[] select = Terminal.bytes("00A4040007A000000999010100");
        byte[] response = new byte[256];
        int n = DeviceNative.nativeSamCardExchange(1, select, select.length, response, 256, 0);
        assertEquals(14, n);
        assertEquals((byte) 0x90, response[n - 2]);
        assertArrayEquals(select, terminal.samApdus(1).get(0));
        DeviceNative.nativeSamDeinit();
    }

    @Test
    public void talksToACardThatAnswersByTheCommand() {
        assertEquals(0, DeviceNative.nativeSamInit());
        byte[] select = Terminal.bytes("00A4040007A000000999010100");
        // the card, in this JVM: its answer depends on the command (null: it does not answer)
        terminal.samInsert(1, Terminal.bytes("3BE900008131FE45514D2D5041592D3031B7"), apdu ->
                Arrays.equals(apdu, select) ? Terminal.bytes("6F0A8408A0000009990101019000")
                                            : Terminal.bytes("6A82"));
        byte[] atr = new byte[64];
        assertEquals(1, DeviceNative.nativeSamCardOpen(1, 0, atr));
        byte[] other = Terminal.bytes("00A4040007A000000999020200");
        byte[] response = new byte[256];
        assertEquals(2, DeviceNative.nativeSamCardExchange(1, other, other.length, response, 256, 0));
        assertEquals((byte) 0x6A, response[0]);  // not found
        assertEquals(14, DeviceNative.nativeSamCardExchange(1, select, select.length, response, 256, 0));
        DeviceNative.nativeSamDeinit();
    }

    @Test
    public void turnsAReceiptImageBlackAndWhite() {
        Bitmap image = new Bitmap(2, 1, 8, Bitmap.FORMAT_RGBA_8888);  // a dark and a light pixel
        image.pixels.put(new byte[] {0x30, 0x30, 0x30, -1, (byte) 0xD0, (byte) 0xD0, (byte) 0xD0, -1});
        DeviceNative.nativeBitmapToBlackWhite(image, 128, false);
        byte[] pixels = new byte[8];
        image.pixels.get(0, pixels);
        assertArrayEquals(new byte[] {0, 0, 0, -1, -1, -1, -1, -1}, pixels);
    }

    @Test
    public void updatesThePrintersFirmware() throws Exception {
        // run with --assets DIR, DIR holding the image printer.bin
        String assets = System.getenv("TESSARON_ASSETS");
        long size = Files.size(Paths.get(assets, "printer.bin"));
        assertEquals(0, DeviceNative.nativePrinterFwUpdate(new AssetManager(assets), "printer.bin"));
        assertEquals((size + 255) / 256, terminal.printerFirmware().blocks);
    }

    @Test
    public void tellsWhenThePrinterIsGone() {
        assertEquals(0, DeviceNative.nativePrinterProbe());
        terminal.printerSet("absent");
        try {
            assertEquals(-1, DeviceNative.nativePrinterProbe());
        } finally {
            terminal.printerSet("ready");
        }
    }
}
