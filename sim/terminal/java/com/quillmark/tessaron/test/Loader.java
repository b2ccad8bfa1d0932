package com.quillmark.tessaron.test;

/** Loads the library from the application class loader, as an app would. */
public final class Loader {
    private Loader() {}

    public static void load(String path) {
        System.load(path);
    }
}
