package android.graphics;

import java.nio.ByteBuffer;

/**
 * Host stand-in: the pixels live in a direct buffer of stride * height bytes.
 * A negative infoResult or lockResult makes the platform call fail with that
 * value; lockCount is the number of locks held, unlockCount all unlocks.
 */
public final class Bitmap {
    public static final int FORMAT_RGBA_8888 = 1;
    public static final int FORMAT_RGB_565 = 4;
    public static final int FORMAT_RGBA_4444 = 7;
    public static final int FORMAT_A_8 = 8;

    public int width;
    public int height;
    public int stride;
    public int format;
    public ByteBuffer pixels;
    public int infoResult;
    public int lockResult;
    public int lockCount;
    public int unlockCount;

    public Bitmap(int width, int height, int stride, int format) {
        this.width = width;
        this.height = height;
        this.stride = stride;
        this.format = format;
        this.pixels = ByteBuffer.allocateDirect(Math.max(0, stride) * Math.max(0, height));
    }
}
