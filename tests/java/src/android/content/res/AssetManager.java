package android.content.res;

/**
 * Host stand-in: assets are the files below {@code root}. {@code lengthExtra}
 * is added to the length reported for an asset and {@code readChunk} (when
 * positive) caps each read, so odd platform answers can be produced.
 */
public final class AssetManager {
    public String root;
    public int lengthExtra;
    public int readChunk;

    public AssetManager(String root) {
        this.root = root;
    }
}
