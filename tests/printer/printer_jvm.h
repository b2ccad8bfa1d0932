// The printer suites' JVM fixture (jvm_printer.cpp, jvm_printer_uart.cpp):
// the sandbox, the JVM, and the printer natives' method ids.
#pragma once

#include <jni.h>

#include "harness.h"

class PrinterJvm : public th::JvmTest {
 protected:
  void SetUp() override {
    TH_REQUIRE_SANDBOX();
    th::JvmTest::SetUp();
  }
  // Whether a fixture built on this one may go on with its own set-up.
  bool set_up_done() const { return !IsSkipped() && !HasFatalFailure(); }

  jint probe() { return call_int(nativePrinterProbe); }
  jint model() { return call_int(nativePrinterGetModel); }

};
