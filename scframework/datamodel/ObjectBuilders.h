// Fluent builders that assemble certificate and key objects field by field and build them in one step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/KeyObject.h"

namespace scframework::datamodel {

/// The values every data object takes. `Derived` is the concrete builder, so setters chain.
template <class Derived>
class DataObjectBuilder
{
public:
    // Virtual so that deleting a builder through a base pointer still runs the derived
    // destructors, which wipe private key components.
    virtual ~DataObjectBuilder() = default;

    Derived& setLabel(const std::string& value) { return set(m_label, value); }
    Derived& setPrivate(const bool& value) { return set(m_priv, value); }
    Derived& setModifiable(const bool& value) { return set(m_modifiable, value); }
    Derived& setCopyable(const bool& value) { return set(m_copyable, value); }
    Derived& setDestroyable(const bool& value) { return set(m_destroyable, value); }
    Derived& setDefaultCredentialId(const std::uint8_t& value) { return set(m_defaultCredentialId, value); }
    Derived& setUserConsent(const std::uint8_t& value) { return set(m_userConsent, value); }
    Derived& setAccessConditionRules(const std::vector<AccessConditionRule>& value) { return set(m_rules, value); }
    // Only stored here: applyDataObject does not copy the path, so each build has to assign it
    // separately.
    Derived& setPath(const ObjectPath& value) { return set(m_path, value); }

protected:
    // Shared body of the setters: copies the value into the builder, replacing what an earlier
    // call stored. The caller's own copy is untouched and remains the caller's to wipe.
    template <class T, class V>
    Derived& set(T& member, const V& value)
    {
        member = value;
        // Valid only because each concrete builder passes itself as `Derived` through all the
        // template layers. Returning the concrete type lets a call such as setLabel be followed by
        // setters that exist only in the derived builder.
        return static_cast<Derived&>(*this);
    }

    /// Label, then the group of flags and the two one-byte values, then the rules through the
    /// object's own (virtual) setter.
    void applyDataObject(DataObject& object) const
    {
        object.label = m_label;
        // The flags come from the builder, not from the object's constructor. PrivateKeyObject
        // starts with `priv` true, but this assignment makes it false unless setPrivate(true) was
        // called.
        object.priv = m_priv;
        object.modifiable = m_modifiable;
        object.copyable = m_copyable;
        object.destroyable = m_destroyable;
        object.defaultCredentialId = m_defaultCredentialId;
        object.userConsent = m_userConsent;
        // For a key this reaches KeyObject::setAccessConditionRules, which reads the key type. The
        // type is already known, because the concrete object's constructor has set it by now.
        object.setAccessConditionRules(m_rules);
    }

    std::string m_label;
    bool m_priv = false;
    // Defaults of a builder on which no setter was called: not private, but modifiable, copyable
    // and destroyable.
    bool m_modifiable = true;
    bool m_copyable = true;
    bool m_destroyable = true;
    std::uint8_t m_defaultCredentialId = 0;
    std::uint8_t m_userConsent = 0;
    std::vector<AccessConditionRule> m_rules;
    ObjectPath m_path;
};

template <class Derived>
class CertificateObjectBuilder : public DataObjectBuilder<Derived>
{
public:
    // The base class depends on a template parameter, so `set` is found only through `this->`. The
    // concrete builders are not templates and can call it directly.
    Derived& setValue(const std::vector<unsigned char>& value) { return this->set(m_value, value); }
    Derived& setCategory(const int& value) { return this->set(m_category, value); }

protected:
    std::vector<unsigned char> m_value;
    int m_category = CertificateObject::kOwnCategory;
};

class X509CertificateObjectBuilder : public CertificateObjectBuilder<X509CertificateObjectBuilder>
{
public:
    X509CertificateObjectBuilder& setId(const std::vector<unsigned char>& value) { return set(m_id, value); }
    X509CertificateObjectBuilder& setTrusted(const bool& value) { return set(m_trusted, value); }

    // Copies everything out and leaves the builder unchanged, so it can be called repeatedly, with
    // setters in between, and gives an independent object each time. The caller owns the result.
    std::unique_ptr<X509CertificateObject> build() const
    {
        auto object = std::make_unique<X509CertificateObject>();
        applyDataObject(*object);
        object->path = m_path;
        object->value = m_value;
        object->id = m_id;
        object->_trusted = m_trusted;
        object->category = m_category;
        return object;
    }

private:
    std::vector<unsigned char> m_id;
    bool m_trusted = false;
};

/// The values every key takes.
template <class Derived>
class KeyObjectBuilder : public DataObjectBuilder<Derived>
{
public:
    Derived& setId(const std::vector<unsigned char>& value) { return this->set(m_id, value); }
    // Stored as given and not derived from the modulus or curve parameters; without this call the
    // key size stays 0.
    Derived& setKeySize(const std::uint32_t& value) { return this->set(m_keySize, value); }
    Derived& setKeyOperations(const KeyObject::KeyOperations& value) { return this->set(m_keyOperations, value); }
    Derived& setKeyProperties(const KeyObject::KeyProperties& value) { return this->set(m_keyProperties, value); }
    // Replaces the whole map held by the builder. applyKeyObject does not use it; each build()
    // hands it to the key as a late step.
    Derived& setKeyOperationAccess(const KeyObject::KeyOperationAccess& value)
    {
        return this->set(m_keyOperationAccess, value);
    }
    Derived& setKeyGen(const int& value) { return this->set(m_keyGen, value); }
    Derived& setAllowedMechanisms(const std::vector<std::uint32_t>& value)
    {
        return this->set(m_allowedMechanisms, value);
    }
    Derived& setStartDate(const std::vector<unsigned char>& value) { return this->set(m_startDate, value); }
    Derived& setEndDate(const std::vector<unsigned char>& value) { return this->set(m_endDate, value); }
    Derived& setNative(const int& value) { return this->set(m_native, value); }

protected:
    /// Steps common to every key: data-object values and rules, path and identifier, operations
    /// (with their default conditions), properties and the remaining key values.
    void applyKeyObject(KeyObject& key) const
    {
        // The new key has no operation conditions yet, so storing the rules here changes none. It
        // still has to precede setKeyOperations, which checks for stored rules to decide whether
        // to add default conditions.
        this->applyDataObject(key);
        key.path = this->m_path;
        key.id = m_id;
        key.keySize = m_keySize;
        // Adds the password condition for each set operation if the builder holds no rules, and
        // nothing otherwise. With bits 2 and 9 set and no rules, the map has two entries after
        // this call.
        key.setKeyOperations(m_keyOperations);
        key.keyProperties = m_keyProperties;
        key.keyGen = m_keyGen;
        // This call appends, but the key is new and its list empty, so the result equals the
        // builder's list, in the same order and with any duplicates.
        key.addAllowedMechanisms(m_allowedMechanisms);
        key.startDate = m_startDate;
        key.endDate = m_endDate;
        key.native = m_native;
    }

    std::vector<unsigned char> m_id;
    std::uint32_t m_keySize = 0;
    KeyObject::KeyOperations m_keyOperations;
    KeyObject::KeyProperties m_keyProperties;
    KeyObject::KeyOperationAccess m_keyOperationAccess;
    int m_keyGen = 0;
    std::vector<std::uint32_t> m_allowedMechanisms;
    std::vector<unsigned char> m_startDate;
    std::vector<unsigned char> m_endDate;
    // The same default as in KeyObject, so a built key counts as not read from the card unless
    // setNative says otherwise.
    int m_native = KeyObject::kNativeNotRead;
};

class RsaPublicKeyObjectBuilder : public KeyObjectBuilder<RsaPublicKeyObjectBuilder>
{
public:
    RsaPublicKeyObjectBuilder& setPublicModulus(const std::vector<unsigned char>& value)
    {
        return set(m_publicModulus, value);
    }
    RsaPublicKeyObjectBuilder& setPublicExponent(const std::vector<unsigned char>& value)
    {
        return set(m_publicExponent, value);
    }
    RsaPublicKeyObjectBuilder& setTransient(const bool& value) { return set(m_transient, value); }

    // The constructor sets the RSA key type before applyKeyObject runs. `_publicKeyInfo` has no
    // setter in this builder and stays empty in the built key.
    std::unique_ptr<RsaPublicKeyObject> build() const
    {
        auto key = std::make_unique<RsaPublicKeyObject>();
        applyKeyObject(*key);
        key->publicModulus = m_publicModulus;
        key->publicExponent = m_publicExponent;
        // Must follow applyKeyObject, since it replaces the whole map, including any default
        // conditions added there. The finished key holds exactly the conditions given to the
        // builder.
        key->setKeyOperationAccess(m_keyOperationAccess);
        key->transient = m_transient;
        return key;
    }

private:
    std::vector<unsigned char> m_publicModulus;
    std::vector<unsigned char> m_publicExponent;
    bool m_transient = false;
};

class EcPublicKeyObjectBuilder : public KeyObjectBuilder<EcPublicKeyObjectBuilder>
{
public:
    EcPublicKeyObjectBuilder& setEcParams(const std::vector<unsigned char>& value) { return set(m_ecParams, value); }
    EcPublicKeyObjectBuilder& setEcPoint(const std::vector<unsigned char>& value) { return set(m_ecPoint, value); }
    EcPublicKeyObjectBuilder& setTransient(const bool& value) { return set(m_transient, value); }

    // Follows the same order as the RSA builder: construct, common values, own values, then the
    // condition map. Parameters and point are copied as given, with no check that they belong
    // together.
    std::unique_ptr<EcPublicKeyObject> build() const
    {
        auto key = std::make_unique<EcPublicKeyObject>();
        applyKeyObject(*key);
        key->ecParams = m_ecParams;
        key->ecPoint = m_ecPoint;
        key->setKeyOperationAccess(m_keyOperationAccess);
        key->transient = m_transient;
        return key;
    }

private:
    std::vector<unsigned char> m_ecParams;
    std::vector<unsigned char> m_ecPoint;
    bool m_transient = false;
};

/// Builds RSA private keys. The builder holds copies of the private components; they are wiped with it.
class RsaPrivateKeyObjectBuilder : public KeyObjectBuilder<RsaPrivateKeyObjectBuilder>
{
public:
    // Only the private components need wiping. A copied builder holds its own copies of them and
    // wipes those itself. A new private member must be added here as well.
    ~RsaPrivateKeyObjectBuilder() override
    {
        wipeBytes(m_primeP);
        wipeBytes(m_primeQ);
        wipeBytes(m_exponentP);
        wipeBytes(m_exponentQ);
        wipeBytes(m_coefficient);
    }

    RsaPrivateKeyObjectBuilder& setPublicModulus(const std::vector<unsigned char>& value)
    {
        return set(m_publicModulus, value);
    }
    RsaPrivateKeyObjectBuilder& setPublicExponent(const std::vector<unsigned char>& value)
    {
        return set(m_publicExponent, value);
    }
    RsaPrivateKeyObjectBuilder& setPrimeP(const std::vector<unsigned char>& value) { return set(m_primeP, value); }
    RsaPrivateKeyObjectBuilder& setPrimeQ(const std::vector<unsigned char>& value) { return set(m_primeQ, value); }
    RsaPrivateKeyObjectBuilder& setExponentP(const std::vector<unsigned char>& value)
    {
        return set(m_exponentP, value);
    }
    RsaPrivateKeyObjectBuilder& setExponentQ(const std::vector<unsigned char>& value)
    {
        return set(m_exponentQ, value);
    }
    RsaPrivateKeyObjectBuilder& setCoefficient(const std::vector<unsigned char>& value)
    {
        return set(m_coefficient, value);
    }
    RsaPrivateKeyObjectBuilder& setPublicKeyInfo(const std::vector<unsigned char>& value)
    {
        return set(m_publicKeyInfo, value);
    }

    // The components now exist twice: the key wipes its copies when it is destroyed, the builder
    // keeps its own until its destructor runs. A short-lived builder therefore shortens the time
    // they stay in memory. The container fields of PrivateKeyObject are not set here and keep
    // their defaults.
    std::unique_ptr<RsaPrivateKeyObject> build() const
    {
        auto key = std::make_unique<RsaPrivateKeyObject>();
        applyKeyObject(*key);
        key->publicModulus = m_publicModulus;
        key->publicExponent = m_publicExponent;
        key->primeP = m_primeP;
        key->primeQ = m_primeQ;
        key->exponentP = m_exponentP;
        key->exponentQ = m_exponentQ;
        key->coefficient = m_coefficient;
        key->_publicKeyInfo = m_publicKeyInfo;
        // Replaces the map as a whole, as for public keys, so it has to stay after applyKeyObject.
        key->setKeyOperationAccess(m_keyOperationAccess);
        return key;
    }

private:
    std::vector<unsigned char> m_publicModulus;
    std::vector<unsigned char> m_publicExponent;
    std::vector<unsigned char> m_primeP;
    std::vector<unsigned char> m_primeQ;
    std::vector<unsigned char> m_exponentP;
    std::vector<unsigned char> m_exponentQ;
    std::vector<unsigned char> m_coefficient;
    std::vector<unsigned char> m_publicKeyInfo;
};

/// Builds EC private keys. The builder's copy of the private value is wiped with it.
class EcPrivateKeyObjectBuilder : public KeyObjectBuilder<EcPrivateKeyObjectBuilder>
{
public:
    // The curve parameters and the public key info are not secret and are left to their vectors'
    // destructors.
    ~EcPrivateKeyObjectBuilder() override { wipeBytes(m_value); }

    EcPrivateKeyObjectBuilder& setEcParams(const std::vector<unsigned char>& value) { return set(m_ecParams, value); }
    EcPrivateKeyObjectBuilder& setValue(const std::vector<unsigned char>& value) { return set(m_value, value); }
    EcPrivateKeyObjectBuilder& setPublicKeyInfo(const std::vector<unsigned char>& value)
    {
        return set(m_publicKeyInfo, value);
    }

    // The private value is copied into the key, not moved, so the builder can build again.
    // EcPrivateKeyObject wipes its own copy on destruction.
    std::unique_ptr<EcPrivateKeyObject> build() const
    {
        auto key = std::make_unique<EcPrivateKeyObject>();
        applyKeyObject(*key);
        key->ecParams = m_ecParams;
        key->value = m_value;
        key->_publicKeyInfo = m_publicKeyInfo;
        key->setKeyOperationAccess(m_keyOperationAccess);
        return key;
    }

private:
    std::vector<unsigned char> m_ecParams;
    std::vector<unsigned char> m_value;
    std::vector<unsigned char> m_publicKeyInfo;
};

}  // namespace scframework::datamodel
