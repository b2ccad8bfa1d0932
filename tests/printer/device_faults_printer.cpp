// The printer's fault scenarios (printer_faults.h) through the stand-in
// virtual machine, for the leak checkers.
#include "printer_faults.h"
#include "standin_faults.h"

namespace {
const bool g_registered = standin_faults::register_faults(printer_faults::kSubsystem, printer_faults::kRows);
}  // namespace
