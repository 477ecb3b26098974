// The binary archive roots of the data model: card profiles and file tables for the caches, and every
// archived class on its own (the archive functions are in ArchiveFunctions.h).
#include "scframework/datamodel/DataModelArchive.h"

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>

#include "scframework/datamodel/ArchiveFunctions.h"
#include "scframework/datamodel/BoundedBinaryInputArchive.h"

namespace scframework::datamodel {

namespace {

// Converts data-model objects to byte vectors and back through cereal's binary archive. Saving a
// root goes through saveRoot, which collects the output in a string stream. Loading from a buffer
// goes through loadWholeRange, which lets loadRoot read and check the object and then insists that
// the input is used up. The two functions that take an archive work at its current position
// instead, so a profile can sit among other members of a record.
template <class T>
void loadRoot(BoundedBinaryInputArchive& ar, T& object)
{
    try {
        ar(object);
    } catch (const cereal::Exception&) {
        // This handler must stand first: cereal::Exception is itself a std::exception, so the next
        // one would otherwise catch it and wrap its message a second time.
        throw;
    } catch (const std::exception& e) {
        // Standard exceptions raised while reading, such as std::bad_alloc, change type here so
        // that callers need to catch only cereal::Exception.
        throw cereal::Exception(std::string("archive corrupt: ") + e.what());
    }
    // Runs only after a complete read, and outside the try block, so whatever it throws reaches
    // the caller unchanged.
    archive::checkLoaded(object);
}

template <class T>
std::unique_ptr<T> loadWholeRange(const unsigned char* data, std::size_t size)
{
    auto object = std::make_unique<T>();
    BoundedBinaryInputArchive ar(data, size);
    loadRoot(ar, *object);
    // If the object ends after 90 of 100 bytes, the load fails and reports 10 bytes after the end.
    if (ar.remaining() != 0)
        throw cereal::Exception("archive corrupt: " + std::to_string(ar.remaining()) + " bytes after the end");
    return object;
}

template <class T>
std::vector<unsigned char> saveRoot(const T& object)
{
    std::ostringstream stream(std::ios::out | std::ios::binary);
    {
        // cereal promises complete output only once an archive is destroyed, so this scope closes
        // before the stream is read.
        cereal::BinaryOutputArchive ar(stream);
        ar(object);
    }
    const std::string bytes = stream.str();
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

}  // namespace

std::vector<unsigned char> saveCardProfileBinary(const CardProfile& profile)
{
    return saveRoot(profile);
}

std::unique_ptr<CardProfile> loadCardProfileBinary(const unsigned char* data, std::size_t size)
{
    return loadWholeRange<CardProfile>(data, size);
}

std::unique_ptr<CardProfile> loadCardProfileBinary(const std::vector<unsigned char>& bytes)
{
    return loadWholeRange<CardProfile>(bytes.data(), bytes.size());
}

void saveCardProfileBinary(cereal::BinaryOutputArchive& archive, const CardProfile& profile)
{
    archive(profile);
}

void loadCardProfileBinary(BoundedBinaryInputArchive& archive, CardProfile& profile)
{
    // Reading into a local keeps a failed load away from the caller's profile, though the archive
    // has still advanced. Leftover bytes are accepted, since the record may continue.
    CardProfile loaded;
    loadRoot(archive, loaded);
    profile = std::move(loaded);
}

std::vector<unsigned char> saveDirectoryEntryBinary(const DirectoryEntry& root)
{
    return saveRoot(root);
}

DirectoryEntry loadDirectoryEntryBinary(const unsigned char* data, std::size_t size)
{
    return std::move(*loadWholeRange<DirectoryEntry>(data, size));
}

DirectoryEntry loadDirectoryEntryBinary(const std::vector<unsigned char>& bytes)
{
    return loadDirectoryEntryBinary(bytes.data(), bytes.size());
}

template <class T>
std::vector<unsigned char> saveBinary(const T& object)
{
    return saveRoot(object);
}

template <class T>
std::unique_ptr<T> loadBinary(const unsigned char* data, std::size_t size)
{
    return loadWholeRange<T>(data, size);
}

// The template bodies exist only in this source file, so a class must be in
// SC_DATAMODEL_ARCHIVED_CLASSES for calls from elsewhere to link.
#define SC_DATAMODEL_ARCHIVE_ROOT(Class)                                 \
    template std::vector<unsigned char> saveBinary<Class>(const Class&); \
    template std::unique_ptr<Class> loadBinary<Class>(const unsigned char*, std::size_t);
SC_DATAMODEL_ARCHIVED_CLASSES(SC_DATAMODEL_ARCHIVE_ROOT)
#undef SC_DATAMODEL_ARCHIVE_ROOT

}  // namespace scframework::datamodel
