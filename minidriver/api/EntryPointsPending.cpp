// Entry points of the function table whose card operations are not built yet: each runs the entry
// frame and answers SCARD_E_UNSUPPORTED_FEATURE, so a host that calls one gets a clear refusal.
#include "minidriver/api/EntryPointsPending.h"

#include "minidriver/api/EntryFrame.h"

namespace tessel::minidriver {

}  // namespace tessel::minidriver
