// Fuzz target: GUID text of container names and card identifiers, read and written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "minidriver/api/CardDataContext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const tessel::minidriver::GuidValue guid = tessel::minidriver::parseGuidText(text);
    (void)tessel::minidriver::formatGuidText(guid);
    return 0;
}
