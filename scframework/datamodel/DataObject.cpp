// Data objects, opaque data containers and certificate objects.
#include "scframework/datamodel/DataObject.h"

#include <utility>

#include "scframework/datamodel/CertificateObject.h"

namespace scframework::datamodel {

// Builds the data-object classes, replaces their access rules and works out the type number of an
// X.509 certificate. Construction runs down a chain: the derived classes pass path, label and
// flags to the DataObject constructor that takes a path, which delegates to this one. Members
// without a parameter keep their defaults from the class, for example life-cycle state 6 and size
// 0.
DataObject::DataObject(std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable)
    : label(std::move(objectLabel)),
      priv(isPrivate),
      modifiable(isModifiable),
      copyable(isCopyable),
      destroyable(isDestroyable)
{
}

DataObject::DataObject(const ObjectPath& objectPath, std::string objectLabel, bool isPrivate, bool isModifiable,
                       bool isCopyable, bool isDestroyable)
    : DataObject(std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable)
{
    // A delegating constructor cannot initialise members itself, so the path is assigned once the
    // other constructor has finished.
    path = objectPath;
}

void DataObject::setAccessConditionRules(const std::vector<AccessConditionRule>& rules)
{
    // The rules are a public member, so a caller can pass this object's own vector; the address
    // test then skips the copy.
    if (&rules != &accessConditionRules) accessConditionRules = rules;
}

// The application name comes before the label, and both are strings, so swapped arguments still
// compile. The value and the object identifier start empty.
OpaqueDataObject::OpaqueDataObject(const ObjectPath& objectPath, std::string applicationName, std::string objectLabel,
                                   bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable)
    : DataObject(objectPath, std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable),
      application(std::move(applicationName))
{
}

CertificateObject::CertificateObject(const ObjectPath& objectPath, std::string objectLabel, bool isPrivate,
                                     bool isModifiable, bool isCopyable, bool isDestroyable)
    : DataObject(objectPath, std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable)
{
}

X509CertificateObject::X509CertificateObject(const std::vector<unsigned char>& certificateId,
                                             const ObjectPath& objectPath, std::string objectLabel, bool isPrivate,
                                             bool isModifiable, bool isCopyable, bool isDestroyable)
    : CertificateObject(objectPath, std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable),
      id(certificateId)
{
}

// The number is worked out from the category on each call, so it follows later changes to that
// member.
int X509CertificateObject::getObjectType() const
{
    switch (category) {
        case kTrustedCategory:
            return kTrustedCertificateType;
        case kUsefulCategory:
            return kUsefulCertificateType;
        // Any other category value, even one outside the enumeration, counts as a plain
        // certificate, type 1.
        default:
            return kCertificateType;
    }
}

}  // namespace scframework::datamodel
