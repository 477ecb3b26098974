// Fuzz target of the archive loaders: card profiles, file tables and applications read back from
// bytes that another process could have written. A load either fails with cereal::Exception or gives
// an object whose archive loads again to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "scframework/datamodel/DataModelArchive.h"

namespace {

template <class Load, class Save>
void roundTrip(const unsigned char* data, std::size_t size, Load load, Save save)
{
    try {
        auto first = load(data, size);
        const std::vector<unsigned char> saved = save(first);
        auto second = load(saved.data(), saved.size());
        if (save(second) != saved) std::abort();
    } catch (const cereal::Exception&) {
        // A malformed archive: the caller treats the cache entry as empty.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace scframework::datamodel;
    if (size == 0) return 0;
    const unsigned kind = data[0] % 3;
    ++data;
    --size;
    switch (kind) {
        case 0:
            roundTrip(
                data, size, [](const unsigned char* d, std::size_t n) { return loadCardProfileBinary(d, n); },
                [](const std::unique_ptr<CardProfile>& p) { return saveCardProfileBinary(*p); });
            break;
        case 1:
            roundTrip(
                data, size, [](const unsigned char* d, std::size_t n) { return loadDirectoryEntryBinary(d, n); },
                [](const DirectoryEntry& d) { return saveDirectoryEntryBinary(d); });
            break;
        default:
            roundTrip(
                data, size, [](const unsigned char* d, std::size_t n) { return loadBinary<CardApplication>(d, n); },
                [](const std::unique_ptr<CardApplication>& a) { return saveBinary(*a); });
            break;
    }
    return 0;
}
