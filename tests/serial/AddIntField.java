// Writes a copy of a class of the running JDK with one more private int field,
// for a test JVM started with --patch-module. Only the constant pool (two
// entries appended, so no existing index moves) and the field table change;
// methods and attributes are copied byte for byte.
//
//   java AddIntField.java java/io/FileDescriptor descriptor OUT_DIR
//
// writes OUT_DIR/java/io/FileDescriptor.class.
import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

public class AddIntField {
    private static final int ACC_PRIVATE = 0x0002;
    private static final int UTF8 = 1;

    public static void main(String[] args) throws IOException {
        if (args.length != 3) {
            System.err.println("usage: AddIntField CLASS FIELD OUT_DIR");
            System.exit(2);
        }
        String className = args[0];
        String field = args[1];
        byte[] original;
        try (InputStream in = Object.class.getResourceAsStream("/" + className + ".class")) {
            if (in == null) throw new IOException("no class " + className + " in this JDK");
            original = in.readAllBytes();
        }
        byte[] patched = addField(original, field);
        Path out = Paths.get(args[2], className + ".class");
        Files.createDirectories(out.getParent());
        Files.write(out, patched);
    }

    static byte[] addField(byte[] classFile, String field) throws IOException {
        ByteBuffer in = ByteBuffer.wrap(classFile);
        if (in.getInt() != 0xCAFEBABE) throw new IOException("not a class file");
        in.getShort();  // minor
        in.getShort();  // major
        int poolCount = in.getShort() & 0xFFFF;
        String[] utf8 = new String[poolCount];
        for (int i = 1; i < poolCount; i++) {
            int tag = in.get() & 0xFF;
            switch (tag) {
                case UTF8: {
                    byte[] b = new byte[in.getShort() & 0xFFFF];
                    in.get(b);
                    utf8[i] = new String(b, StandardCharsets.UTF_8);
                    break;
                }
                case 3: case 4: skip(in, 4); break;                    // Integer, Float
                case 5: case 6: skip(in, 8); i++; break;               // Long, Double: two slots
                case 7: case 8: case 16: case 19: case 20: skip(in, 2); break;
                case 9: case 10: case 11: case 12: case 17: case 18: skip(in, 4); break;
                case 15: skip(in, 3); break;                           // MethodHandle
                default: throw new IOException("constant pool tag " + tag + " at " + i);
            }
        }
        int poolEnd = in.position();
        skip(in, 6);  // access, this, super
        skip(in, 2 * (in.getShort() & 0xFFFF));  // interfaces
        int fieldCountAt = in.position();
        int fieldCount = in.getShort() & 0xFFFF;
        for (int f = 0; f < fieldCount; f++) {
            skip(in, 2);
            String name = utf8[in.getShort() & 0xFFFF];
            if (field.equals(name)) throw new IOException("the class already has " + field);
            skip(in, 2);
            skipAttributes(in);
        }
        int fieldsEnd = in.position();

        ByteArrayOutputStream bytes = new ByteArrayOutputStream(classFile.length + 64);
        DataOutputStream out = new DataOutputStream(bytes);
        out.write(classFile, 0, 8);
        out.writeShort(poolCount + 2);
        out.write(classFile, 10, poolEnd - 10);
        out.writeByte(UTF8);
        out.writeUTF(field);
        out.writeByte(UTF8);
        out.writeUTF("I");
        out.write(classFile, poolEnd, fieldCountAt - poolEnd);
        out.writeShort(fieldCount + 1);
        out.write(classFile, fieldCountAt + 2, fieldsEnd - fieldCountAt - 2);
        out.writeShort(ACC_PRIVATE);
        out.writeShort(poolCount);      // name: the first appended entry
        out.writeShort(poolCount + 1);  // type "I"
        out.writeShort(0);              // no attributes
        out.write(classFile, fieldsEnd, classFile.length - fieldsEnd);
        out.flush();
        return bytes.toByteArray();
    }

    private static void skipAttributes(ByteBuffer in) {
        int count = in.getShort() & 0xFFFF;
        for (int a = 0; a < count; a++) {
            skip(in, 2);
            skip(in, in.getInt());
        }
    }

    private static void skip(ByteBuffer in, int n) {
        in.position(in.position() + n);
    }
}
