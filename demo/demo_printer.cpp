#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "demo.h"
#include "jvm_host.h"
#include "terminal.h"
#include "printer_sim.h"

// A receipt printer at /dev/printer that still runs at its fallback speed of
// 9600 baud: the probe moves it to 115200, the model query names it, and a
// sample firmware image is loaded from the assets below demo_out_dir().
bool demo_printer(JNIEnv *env, jclass native) {
  demo_section("receipt printer /dev/printer (starts at 9600 baud)");
  // 200 full blocks and a 112-byte tail
  const std::string assets = demo_out_dir() + "/assets";
  const size_t size = 200 * 256 + 112;
  std::string image(size, '\0');
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 31 + i / 256) & 0xFF);
  terminal::place_file(assets + "/printer_fw.bin", image);
  const int blocks = static_cast<int>((size + 255) / 256);

  printer_sim::Config config;
  config.speed = 9600;
  // The native makes one call for the whole image; the printer reports the
  // progress as the blocks come in.
  config.progress_blocks = blocks;
  printer_sim::Printer printer;
  config.path = "/dev/printer";
  printer.start(config);

  const jint probe = demo_int(env, native, "nativePrinterProbe");
  printf("probe: %d, printer now at %d baud\n", probe, printer.speed());
  const jint model = demo_int(env, native, "nativePrinterGetModel");
  printf("model query: %d (%s)\n", model, model == 1 ? "PRN 2103" : "another model");

  printf("firmware %s/printer_fw.bin: %zu bytes, %d blocks\n", assets.c_str(), size, blocks);

  jclass am_class = env->FindClass("android/content/res/AssetManager");
  jmethodID ctor = env->GetMethodID(am_class, "<init>", "(Ljava/lang/String;)V");
  jstring root = env->NewStringUTF(assets.c_str());
  jobject manager = env->NewObject(am_class, ctor, root);
  jstring name = env->NewStringUTF("printer_fw.bin");
  const jint update = demo_int(env, native, "nativePrinterFwUpdate", manager, name);
  env->DeleteLocalRef(name);
  env->DeleteLocalRef(manager);
  env->DeleteLocalRef(root);
  env->DeleteLocalRef(am_class);
  const int sent = printer.blocks_seen();
  printf("firmware update: %d; %d block frames sent for %d blocks (%d resent)\n", update, sent,
         blocks, sent - blocks);
  printf(
      "  blocks 192 and 194 are resent: their acknowledgements 0x13 and 0x11 are XOFF/XON\n"
      "  and the line's software flow control takes them out\n");
  const bool ended = printer.update_ended();
  const int bad = printer.bad_checks();
  printer.stop();
  terminal::remove_path("/dev/printer");
  return probe == 0 && model == 1 && update == 0 && ended && bad == 0;
}
