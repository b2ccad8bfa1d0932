package com.quillmark.tessaron.sdk;

import android.content.res.AssetManager;
import android.graphics.Bitmap;
import java.io.FileDescriptor;

/**
 * The native contract of libquillmark-tessaron.so. Every method is bound by
 * JNI_OnLoad through RegisterNatives; names and signatures must stay exactly
 * as declared here. Failures are reported by return values, never by
 * exceptions.
 */
public final class DeviceNative {
    private DeviceNative() {}

    // Receipt printer
    public static native int nativePrinterFwUpdate(AssetManager assets, String name);
    public static native int nativePrinterProbe();
    public static native int nativePrinterGetModel();

    // Fingerprint sensor
    public static native int nativeFingerPrintInit();
    public static native int nativeFingerPrintDeinit();
    public static native int nativeFingerPrintGetImageWidth();
    public static native int nativeFingerPrintGetImageHeight();
    public static native int nativeFingerPrintGetImage(byte[] image);

    // Magnetic stripe reader
    public static native int nativeMcrInit();
    public static native int nativeMcrDeInit();
    public static native int nativeMcrQuery();
    public static native int nativeMcrGetTrack(int track, byte[] data);
    public static native int nativeMcrGetType();

    // Contact card reader
    public static native void nativeSamDebubOn(boolean on);
    public static native int nativeSamInit();
    public static native void nativeSamDeinit();
    public static native int nativeSamCardOpen(int slot, int mode, byte[] atr);
    public static native void nativeSamCardClose(int slot);
    public static native int nativeSamCardDetect(int slot);
    public static native int nativeSamCardExchange(int slot, byte[] apdu, int apduLength,
                                                   byte[] response, int responseCapacity,
                                                   int timeoutMs);

    // Serial ports
    public static native FileDescriptor nativeSerialPortOpen(String path, int speed, int dataBits,
                                                             int stopBits, char parity, char flow);
    public static native void nativeSerialPortClose(FileDescriptor port);
    public static native int nativeSerialPortRead(FileDescriptor port, byte[] data, int length);
    public static native int nativeSerialPortWrite(FileDescriptor port, byte[] data, int length);

    // GPIO and ADC
    public static native int nativeGpioInit(int gpio);
    public static native void nativeGpioDeInit(int gpio);
    public static native void nativeGpioSetMode(int gpio, int mode);
    public static native void nativeGpioSetValue(int gpio, int value);
    public static native int nativeGpioGetValue(int gpio);
    public static native int nativeAdcGetValue(int channel);

    // Bitmap preparation for the thermal printer
    public static native void nativeBitmapToBlackWhite(Bitmap bitmap, int threshold, boolean invert);
    public static native void nativeBitmapToGrayDithering(Bitmap bitmap, int threshold, boolean invert,
                                                          int type);
}
