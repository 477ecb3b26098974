// Encoding and bounded decoding of the cache records with the serialization library's binary layout.
#include "scframework/cache/CacheRecords.h"

#include <exception>
#include <ostream>
#include <streambuf>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include "scframework/core/IntBuffer.h"
#include "scframework/datamodel/BoundedBinaryInputArchive.h"

namespace scframework::cache {

// Turns cache records into bytes and back. One serialize template per type lists the fields for
// both directions, so its order is the byte layout that processes share. Encoding streams through
// a buffer that appends straight to the returned vector; decoding reads with a bounded archive
// into a temporary record and hands it over only when complete. Wiping a value zeroes its bytes
// before clearing them, as the size is gone afterwards, and leaves the length field as it was.
void ProtectedValue::wipe()
{
    core::secureZero(data.data(), data.size());
    data.clear();
}

template <class Archive>
void serialize(Archive& ar, ProtectedValue& value)
{
    // The vector brings its own 64-bit count, so three bytes of data take 8 + 3 bytes, and length
    // adds 4, for 15 in all.
    ar(value.data, value.length);
}

template <class Archive>
void serialize(Archive& ar, SmSessionState& sm)
{
    // Reordering, adding or removing a field changes the layout for processes still running the
    // old code. With all byte strings empty this takes 57 bytes.
    ar(sm.valid, sm.encKeyType, sm.encKey, sm.encKeyLength, sm.macKeyType, sm.macKey, sm.macKeyLength, sm.ssc,
       sm.sscLength, sm.mcv, sm.mcvLength);
}

template <class Archive>
void serialize(Archive& ar, GlobalRecord& record)
{
    // The names given to make_nvp are not written by the binary archive; only the order counts. An
    // empty record is 4 + 8 + 8 = 20 bytes.
    ar(record.version, cereal::make_nvp("globalUid", record.globalUid), cereal::make_nvp("readers", record.readers));
}

template <class Archive>
void serialize(Archive& ar, ReaderRecord& record)
{
    ar(record.version, record.readerName, record.cardType, record.cardProfile, record.applicationAid, record.sm,
       record.enteringCredential, record.lastUpdate, cereal::make_nvp("dataObjects", record.dataObjects),
       cereal::make_nvp("credentials", record.credentials));
}

template <class Archive>
void serialize(Archive& ar, SsoRecord& record)
{
    ar(record.version, cereal::make_nvp("globalUid", record.globalUid),
       cereal::make_nvp("credentialsSso", record.credentialsSso));
}

namespace {

// A stream buffer that appends to a byte vector: the encoding is written where it is returned from, not built in
// a string and copied out twice (a reader's record is encoded at every change, a counter step included).
class VectorBuffer : public std::streambuf
{
public:
    explicit VectorBuffer(std::vector<unsigned char>& bytes) : m_bytes(bytes) {}

protected:
    // Must return the full count: cereal throws when fewer bytes are reported written than it
    // passed.
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        m_bytes.insert(m_bytes.end(), reinterpret_cast<const unsigned char*>(data),
                       reinterpret_cast<const unsigned char*>(data) + count);
        return count;
    }
    // No put area is ever set, so single characters arrive here. For eof nothing is appended, and
    // not_eof reports success.
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        m_bytes.push_back(static_cast<unsigned char>(traits_type::to_char_type(c)));
        return c;
    }

private:
    std::vector<unsigned char>& m_bytes;
};

template <class Record>
std::vector<unsigned char> encode(const Record& record)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(4096);
    VectorBuffer buffer(bytes);
    std::ostream stream(&buffer);
    {
        cereal::BinaryOutputArchive archive(stream);
        // The serialize templates take a non-const reference because reading shares them; writing
        // leaves the record unchanged.
        archive(const_cast<Record&>(record));
    }
    return bytes;
}

template <class Record>
bool decode(const unsigned char* data, std::size_t size, Record& record, std::size_t* consumed)
{
    if (!data) return false;
    try {
        // Decoding into a temporary keeps the caller's record intact if an exception comes
        // halfway. The version is read but not checked: 20 zero bytes decode to an empty
        // GlobalRecord with version 0 and give true.
        Record decoded;
        datamodel::BoundedBinaryInputArchive archive(data, size);
        archive(decoded);
        record = std::move(decoded);
        // Set only on success; after a failure the caller's variable keeps its old value.
        if (consumed) *consumed = archive.consumed();
        return true;
    } catch (const std::exception&) {
        // A length running past the end, or an allocation the claimed sizes could not get.
        return false;
    }
}

}  // namespace

std::vector<unsigned char> encodeRecord(const GlobalRecord& record)
{
    return encode(record);
}
std::vector<unsigned char> encodeRecord(const ReaderRecord& record)
{
    return encode(record);
}
std::vector<unsigned char> encodeRecord(const SsoRecord& record)
{
    return encode(record);
}

bool decodeRecord(const unsigned char* data, std::size_t size, GlobalRecord& record, std::size_t* consumed)
{
    return decode(data, size, record, consumed);
}
bool decodeRecord(const unsigned char* data, std::size_t size, ReaderRecord& record, std::size_t* consumed)
{
    return decode(data, size, record, consumed);
}
bool decodeRecord(const unsigned char* data, std::size_t size, SsoRecord& record, std::size_t* consumed)
{
    return decode(data, size, record, consumed);
}

}  // namespace scframework::cache
