// The card reader's fault scenarios (sam_faults.h) through the JVM.
#include "faults.h"
#include "sam_faults.h"

namespace {
const bool g_registered = quality::register_faults(sam_faults::kSubsystem, sam_faults::kRows);
}  // namespace
