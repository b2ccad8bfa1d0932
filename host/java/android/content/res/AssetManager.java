package android.content.res;

/**
 * Host stand-in: assets are the entries under assets/ of the APK named by
 * {@code apk} (read by Android's own asset code), or else the files below
 * {@code root}. {@code lengthExtra} is added to the length reported for an
 * asset, {@code readChunk} (when positive) caps each read and
 * {@code readFailAt} (when positive) makes a read fail once that many bytes
 * have been delivered, so odd platform answers can be produced.
 */
public final class AssetManager {
    public String root;
    public String apk;
    public int lengthExtra;
    public int readChunk;
    public int readFailAt;

    public AssetManager(String root) {
        this.root = root;
    }
}
