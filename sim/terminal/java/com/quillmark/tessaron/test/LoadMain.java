package com.quillmark.tessaron.test;

/** Child-process entry: load the library, print the outcome, exit 0 or 3. */
public final class LoadMain {
    public static void main(String[] args) {
        try {
            System.load(args[0]);
            System.out.println("LOAD OK");
        } catch (Throwable t) {
            System.out.println("LOAD FAILED " + t.getClass().getName());
            System.exit(3);
        }
    }
}
