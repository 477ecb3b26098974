// A binary input archive over an in-memory byte range that checks every read and every stored count
// against the bytes that remain, for archives that come back from memory other processes can write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <cereal/cereal.hpp>

namespace scframework::datamodel {

/// Reads the byte layout of cereal::BinaryOutputArchive (little-endian scalars, 64-bit sizes, no
/// header) from `[data, data + size)`. Differences from cereal::BinaryInputArchive, all of which make
/// a malformed input fail with cereal::Exception instead of misbehaving:
///  - a read past the end of the range fails;
///  - a stored size (string length, element count of a vector, list, set or map) larger than the
///    bytes that remain fails before anything is allocated, since every element takes at least one byte;
///  - a bool must be stored as 0 or 1.
class BoundedBinaryInputArchive : public cereal::InputArchive<BoundedBinaryInputArchive, cereal::AllowEmptyClassElision>
{
public:
    BoundedBinaryInputArchive(const unsigned char* data, std::size_t size);
    ~BoundedBinaryInputArchive() noexcept = default;

    /// Copies the next `size` bytes to `out`.
    void loadBinary(void* out, std::size_t size);
    /// Fails unless `count` elements can still follow.
    void checkCount(std::uint64_t count) const;

    std::size_t remaining() const { return m_size - m_position; }
    std::size_t consumed() const { return m_position; }

private:
    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

template <class T>
inline std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>> CEREAL_LOAD_FUNCTION_NAME(
    BoundedBinaryInputArchive& ar, T& value)
{
    ar.loadBinary(std::addressof(value), sizeof(value));
}

/// A stored bool is one byte, 0 or 1; anything else is not a bool and fails.
void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, bool& value);

template <class T>
inline void CEREAL_SERIALIZE_FUNCTION_NAME(BoundedBinaryInputArchive& ar, cereal::NameValuePair<T>& pair)
{
    ar(pair.value);
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, cereal::SizeTag<T>& tag)
{
    ar(tag.size);
    ar.checkCount(static_cast<std::uint64_t>(tag.size));
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, cereal::BinaryData<T>& data)
{
    ar.loadBinary(data.data, static_cast<std::size_t>(data.size));
}

}  // namespace scframework::datamodel

CEREAL_REGISTER_ARCHIVE(scframework::datamodel::BoundedBinaryInputArchive)
