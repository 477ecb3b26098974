// Minimal DER reading and writing: the key structures OpenSSL 3.0 cannot parse itself (ML-KEM), and the
// public-key structures read and written without OpenSSL's decoders and encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scframework::crypto::detail {

/// Bounded cursor over DER: every length is checked against what remains before bytes are taken.
class DerReader
{
public:
    DerReader(const uint8_t* data, size_t length) : m_p(data), m_n(data == nullptr ? 0 : length) {}
    /// Reads one element with a single-byte tag and a definite length; false when malformed.
    bool next(uint8_t& tag, const uint8_t*& content, size_t& length);
    /// Reads one element that must carry `tag`.
    bool expect(uint8_t tag, const uint8_t*& content, size_t& length);
    bool atEnd() const { return m_n == 0; }
    uint8_t peekTag() const { return m_n > 0 ? m_p[0] : 0; }
    /// Where the next element starts.
    const uint8_t* position() const { return m_p; }

private:
    const uint8_t* m_p;
    size_t m_n;
};

/// Where an element's content lies.
struct DerContent
{
    const uint8_t* data = nullptr;
    size_t length = 0;
};

/// The whole input as one SEQUENCE of exactly two elements tagged `firstTag` and `secondTag`: their contents. False
/// for anything else (another tag, a third element, bytes after the SEQUENCE).
bool readTwoElementSequence(const uint8_t* der, size_t length, uint8_t firstTag, DerContent& first, uint8_t secondTag,
                            DerContent& second);

/// tag || length || content.
std::vector<uint8_t> derTlv(uint8_t tag, const uint8_t* content, size_t length);
inline std::vector<uint8_t> derTlv(uint8_t tag, const std::vector<uint8_t>& content)
{
    return derTlv(tag, content.data(), content.size());
}

}  // namespace scframework::crypto::detail
