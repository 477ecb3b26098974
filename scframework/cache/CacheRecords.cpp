// Encoding and bounded decoding of the cache records with the serialization library's binary layout.
#include "scframework/cache/CacheRecords.h"

#include <exception>
#include <sstream>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include "scframework/core/IntBuffer.h"
#include "scframework/datamodel/BoundedBinaryInputArchive.h"

namespace scframework::cache {

void ProtectedValue::wipe()
{
    core::secureZero(data.data(), data.size());
    data.clear();
}

template <class Archive>
void serialize(Archive& ar, ProtectedValue& value)
{
    ar(value.data, value.length);
}

template <class Archive>
void serialize(Archive& ar, SmSessionState& sm)
{
    ar(sm.valid, sm.encKeyType, sm.encKey, sm.encKeyLength, sm.macKeyType, sm.macKey, sm.macKeyLength, sm.ssc,
       sm.sscLength, sm.mcv, sm.mcvLength);
}

template <class Archive>
void serialize(Archive& ar, GlobalRecord& record)
{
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

template <class Record>
std::vector<unsigned char> encode(const Record& record)
{
    std::ostringstream stream(std::ios::out | std::ios::binary);
    {
        cereal::BinaryOutputArchive archive(stream);
        archive(const_cast<Record&>(record));
    }
    const std::string bytes = stream.str();
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

template <class Record>
bool decode(const unsigned char* data, std::size_t size, Record& record, std::size_t* consumed)
{
    if (!data) return false;
    try {
        Record decoded;
        datamodel::BoundedBinaryInputArchive archive(data, size);
        archive(decoded);
        record = std::move(decoded);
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
