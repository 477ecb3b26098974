// The JSON archive roots of the data model: the export of card profiles and credential maps for
// diagnosis, and every archived class on its own (the archive functions are in ArchiveFunctions.h).
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <cereal/archives/json.hpp>

#include "scframework/datamodel/ArchiveFunctions.h"
#include "scframework/datamodel/DataModelArchive.h"

namespace scframework::datamodel {

namespace {

template <class T>
std::string saveJsonRoot(const T& object, const std::string& rootName)
{
    std::ostringstream stream;
    {
        cereal::JSONOutputArchive ar(stream);
        ar(make_nvp(rootName, object));
    }
    return stream.str();
}

}  // namespace

std::string saveCardProfileJson(const CardProfile* profile)
{
    return saveJsonRoot(archive::OwnedRecordSave<CardProfile>{profile}, "cardContent");
}

std::string saveCredentialMapJson(const CredentialMap& credentials)
{
    // The map holds borrowed pointers; the archive writes owned ones, so it gets clones (which
    // carry every archived member).
    std::map<unsigned char, std::unique_ptr<Credential>> owned;
    for (const auto& [reference, credential] : credentials)
        owned.emplace(reference, credential ? credential->clone() : nullptr);
    return saveJsonRoot(archive::PolymorphicMapSave<unsigned char, Credential>{&owned}, "credentialMap");
}

template <class T>
std::string saveJson(const T& object, const std::string& rootName)
{
    return saveJsonRoot(object, rootName);
}

#define SC_DATAMODEL_ARCHIVE_ROOT(Class) template std::string saveJson<Class>(const Class&, const std::string&);
SC_DATAMODEL_ARCHIVED_CLASSES(SC_DATAMODEL_ARCHIVE_ROOT)
#undef SC_DATAMODEL_ARCHIVE_ROOT

}  // namespace scframework::datamodel
