// The printer's fault scenarios (printer_faults.h) through the JVM.
#include "faults.h"
#include "printer_faults.h"

namespace {
const bool g_registered = quality::register_faults(printer_faults::kSubsystem, printer_faults::kRows);
}  // namespace
