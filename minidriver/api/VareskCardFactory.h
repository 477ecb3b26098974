// The library's own card-object factory (test builds install a scripted card instead).
#pragma once

#include <memory>

#include "minidriver/card/SmartcardInterface.h"

namespace tessel::minidriver {

std::unique_ptr<SmartcardInterface> makeVareskSmartcard(SCARDCONTEXT hContext, SCARDHANDLE hCard);

}  // namespace tessel::minidriver
