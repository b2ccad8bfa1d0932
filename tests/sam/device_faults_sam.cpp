// The card reader's fault scenarios (sam_faults.h) through the stand-in
// virtual machine, for the leak checkers.
#include "sam_faults.h"
#include "standin_faults.h"

namespace {
const bool g_registered = standin_faults::register_faults(sam_faults::kSubsystem, sam_faults::kRows);
}  // namespace
