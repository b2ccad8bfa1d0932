// The stripe reader's fault scenarios (mcr_faults.h) through the JVM.
#include "faults.h"
#include "mcr_faults.h"

namespace {
const bool g_registered = quality::register_faults(mcr_faults::kSubsystem, mcr_faults::kRows);
}  // namespace
