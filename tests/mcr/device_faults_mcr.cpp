// The stripe reader's fault scenarios (mcr_faults.h) through the stand-in
// virtual machine, for the leak checkers.
#include "mcr_faults.h"
#include "standin_faults.h"

namespace {
const bool g_registered = standin_faults::register_faults(mcr_faults::kSubsystem, mcr_faults::kRows);
}  // namespace
