// The bounded binary input archive: range-checked reads and size checks.
#include "scframework/datamodel/BoundedBinaryInputArchive.h"

#include <cstring>
#include <string>

namespace scframework::datamodel {

// A null `data` forces the size to 0, so a later read fails the range check instead of touching
// the pointer. The bytes are borrowed, not copied, and must outlive the archive.
BoundedBinaryInputArchive::BoundedBinaryInputArchive(const unsigned char* data, std::size_t size)
    : cereal::InputArchive<BoundedBinaryInputArchive, cereal::AllowEmptyClassElision>(this),
      m_data(data),
      m_size(data == nullptr ? 0 : size)
{
}

void BoundedBinaryInputArchive::loadBinary(void* out, std::size_t size)
{
    // Comparing with the remainder avoids `m_position + size`, which could wrap. With 10 bytes and
    // 8 consumed, asking for 4 throws and the position stays 8.
    if (size > remaining())
        throw cereal::Exception("archive truncated: " + std::to_string(size) + " bytes needed at offset " +
                                std::to_string(m_position) + ", " + std::to_string(remaining()) + " left");
    // A zero-length read may come with a null `m_data`, which memcpy must not be given.
    if (size == 0) return;
    std::memcpy(out, m_data + m_position, size);
    m_position += size;
}

void BoundedBinaryInputArchive::checkCount(std::uint64_t count) const
{
    if (count > remaining())
        throw cereal::Exception("archive corrupt: stored size " + std::to_string(count) + " at offset " +
                                std::to_string(m_position) + " exceeds the " + std::to_string(remaining()) +
                                " bytes left");
}

void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, bool& value)
{
    std::uint8_t byte = 0;
    ar.loadBinary(&byte, 1);
    // The byte is already consumed here, hence the `- 1` in the reported offset.
    if (byte > 1)
        throw cereal::Exception("archive corrupt: bool byte " + std::to_string(byte) + " at offset " +
                                std::to_string(ar.consumed() - 1));
    value = byte != 0;
}

}  // namespace scframework::datamodel
