// Certificate objects: the plain certificate object, X.509 certificates and attribute certificates.
#pragma once

#include <string>
#include <vector>

#include "scframework/datamodel/DataObject.h"

namespace scframework::datamodel {

/// An encoded certificate. `category` 0 for the card's own certificates, 2 trusted, 3 useful.
class CertificateObject : public DataObject
{
public:
    // These values are stored in `category`, from which an X.509 certificate's object type
    // follows, so changing one also affects that mapping.
    static constexpr int kOwnCategory = 0;
    static constexpr int kTrustedCategory = 2;
    static constexpr int kUsefulCategory = 3;

    CertificateObject() = default;
    CertificateObject(const ObjectPath& objectPath, std::string objectLabel, bool isPrivate, bool isModifiable,
                      bool isCopyable, bool isDestroyable);

    int getObjectType() const override { return kPlainCertificateObjectType; }
    // A plain certificate has no identifier. Callers that match objects by identifier get an empty
    // vector here, not an error.
    std::vector<unsigned char> getId() const override { return {}; }

    // Returns a copy, so editing the result leaves the object unchanged; store changes through
    // `setValue`.
    std::vector<unsigned char> getValue() const { return value; }
    void setValue(const std::vector<unsigned char>& certificate) { value = certificate; }
    int getCategory() const { return category; }
    // Stored without a range check, so values outside the three constants are accepted as well.
    void setCategory(int newCategory) { category = newCategory; }

    std::vector<unsigned char> value;
    int category = kOwnCategory;
};

/// An X.509 certificate with its identifier; its object type follows `category` (2: 3, 3: 4, else 1).
class X509CertificateObject : public CertificateObject
{
public:
    X509CertificateObject() = default;
    X509CertificateObject(const std::vector<unsigned char>& certificateId, const ObjectPath& objectPath,
                          std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable,
                          bool isDestroyable);

    int getObjectType() const override;
    std::vector<unsigned char> getId() const override { return id; }

    bool isTrusted() const { return _trusted; }
    // Independent of `category`: neither setter touches the other field, so code that relies on
    // both must set both.
    void setTrusted(bool trusted) { _trusted = trusted; }
    bool isStoredInCard() const { return _storedInCard; }
    void setStoredInCard(bool storedInCard) { _storedInCard = storedInCard; }

    std::vector<unsigned char> id;
    bool _trusted = false;
    // Starts as true, so a certificate that does not come from the card needs
    // `setStoredInCard(false)`.
    bool _storedInCard = true;
};

/// An attribute certificate; no members of its own.
class CertificateAttributObject : public CertificateObject
{
public:
    // The using-declaration below does not inherit the base's default constructor, so this class
    // provides its own.
    CertificateAttributObject() = default;
    using CertificateObject::CertificateObject;

    // Fixed for this class: `category` has no influence on it, unlike for X.509 certificates.
    int getObjectType() const override { return kAttributeCertificateType; }
    std::vector<unsigned char> getId() const override { return {}; }
};

}  // namespace scframework::datamodel
