// The root of the data-object tree and the opaque data container.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scframework/datamodel/AccessCondition.h"

namespace scframework::datamodel {

/// Object-type numbers returned by DataObject::getObjectType.
enum ObjectType : int {
    kOpaqueDataObjectType = 0,
    kCertificateType = 1,
    kAttributeCertificateType = 2,
    kTrustedCertificateType = 3,
    kUsefulCertificateType = 4,
    kPublicKeyType = 5,
    kPrivateKeyType = 6,
    kSecretKeyType = 7,
    kPlainCertificateObjectType = 8,
};

/// Something a card holds, independent of how the card stores it. Heap objects owned through
/// std::unique_ptr; deleting through a DataObject* destroys the complete object.
class DataObject
{
public:
    /// Life-cycle state of an object for which the card gives none.
    static constexpr int kNoLifeCycleState = 6;

    DataObject(std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable);
    DataObject(const ObjectPath& objectPath, std::string objectLabel, bool isPrivate, bool isModifiable,
               bool isCopyable, bool isDestroyable);
    virtual ~DataObject() = default;

    /// Replaces the access rules with a copy of `rules`.
    virtual void setAccessConditionRules(const std::vector<AccessConditionRule>& rules);
    /// The object-type number (ObjectType).
    virtual int getObjectType() const = 0;
    /// The object's identifier; empty for classes that have none.
    virtual std::vector<unsigned char> getId() const = 0;

    std::string getLabel() const { return label; }
    std::vector<AccessConditionRule> getAccessConditionRules() const { return accessConditionRules; }
    ObjectPath getPath() const { return path; }
    /// True when the object's path equals `other` (ObjectPath::equals).
    bool hasPath(const ObjectPath& other) const { return path.equals(other); }

    std::string label;
    bool priv = false;
    bool modifiable = true;
    bool copyable = true;
    bool destroyable = true;
    std::uint8_t defaultCredentialId = 0;
    std::uint8_t userConsent = 0;
    std::vector<AccessConditionRule> accessConditionRules;
    ObjectPath path;
    int lifeCycleState = kNoLifeCycleState;
    std::uint32_t size = 0;

protected:
    /// Empty label, not private, modifiable, copyable and destroyable: the state the archive loader fills.
    DataObject() = default;
    DataObject(const DataObject&) = default;
    DataObject& operator=(const DataObject&) = default;
};

/// A data container: application name, the data when read, and the application's DER object identifier.
class OpaqueDataObject : public DataObject
{
public:
    OpaqueDataObject() = default;
    OpaqueDataObject(const ObjectPath& objectPath, std::string applicationName, std::string objectLabel, bool isPrivate,
                     bool isModifiable, bool isCopyable, bool isDestroyable);

    int getObjectType() const override { return kOpaqueDataObjectType; }
    std::vector<unsigned char> getId() const override { return {}; }

    std::string getApplication() const { return application; }
    std::vector<unsigned char> getApplicationOID() const { return applicationOID; }
    std::vector<unsigned char> getValue() const { return value; }

    std::string application;
    std::vector<unsigned char> value;
    std::vector<unsigned char> applicationOID;
};

}  // namespace scframework::datamodel
