/*
 * Exercises the GPIO and ADC natives on plain files and checks what they write and read. The files
 * are placed before the first native call; then the line is exported, switched to output, set and
 * read back, and finally unexported. Each result is folded into one flag, so a failed check does
 * not stop the later ones.
 */
#include <stdio.h>

#include <string>

#include "demo.h"
#include "jvm_host.h"
#include "terminal.h"

// GPIO line 68 and ADC channel 0 of the simulated terminal: plain files under
// /sys/class/gpio and /dev/adc0 stand in for the kernel's, so a value written
// reads back as it was written.
bool demo_gpio(JNIEnv *env, jclass native) {
  demo_section("GPIO line 68 and ADC channel 0");
  terminal::place_file("/sys/class/gpio/export", "");
  terminal::place_file("/sys/class/gpio/unexport", "");
  terminal::place_file("/sys/class/gpio/gpio68/direction", "in");
  terminal::place_file("/sys/class/gpio/gpio68/value", "0\n");
  terminal::place_file("/dev/adc0", "2048\n");

  bool ok = true;
  const jint exported = demo_int(env, native, "nativeGpioInit", 68);
  printf("  export 68: wrote %d bytes, export file holds \"%s\"\n", exported,
         terminal::read_file("/sys/class/gpio/export").c_str());
  // Two bytes are the characters of "68" without a newline.
  ok = ok && exported == 2;

  demo_void(env, native, "nativeGpioSetMode", 68, 1);
  const std::string direction = terminal::read_file("/sys/class/gpio/gpio68/direction");
  printf("  mode 1: direction \"%s\"\n", direction.c_str());
  // The file started as "in", so this holds only if the mode call rewrote it.
  ok = ok && direction == "out";

  for (int v : {1, 0}) {
    // Emptied first, so that the value read back must come from this round's write and not from an
    // earlier one.
    terminal::place_file("/sys/class/gpio/gpio68/value", "");
    demo_void(env, native, "nativeGpioSetValue", 68, v);
    const jint back = demo_int(env, native, "nativeGpioGetValue", 68);
    printf("  set value %d, read back %d\n", v, back);
    ok = ok && back == v;
  }

  const jint adc = demo_int(env, native, "nativeAdcGetValue", 0);
  terminal::place_file("/dev/adc0", "0x3FF");
  const jint adc_hex = demo_int(env, native, "nativeAdcGetValue", 0);
  const jint missing = demo_int(env, native, "nativeAdcGetValue", 7);
  printf("  ADC 0 reads %d (\"2048\\n\") and %d (\"0x3FF\"); missing ADC 7 reads %d\n", adc,
         adc_hex, missing);
  // Decimal text with a newline and hexadecimal text must both parse: 0x3FF is 1023. A channel
  // without a device file has to read 0.
  ok = ok && adc == 2048 && adc_hex == 1023 && missing == 0;

  demo_void(env, native, "nativeGpioDeInit", 68);
  const std::string unexported = terminal::read_file("/sys/class/gpio/unexport");
  printf("  unexport 68: unexport file holds \"%s\"\n", unexported.c_str());
  ok = ok && unexported == "68";
  terminal::remove_path("/dev/adc0");
  return ok;
}
