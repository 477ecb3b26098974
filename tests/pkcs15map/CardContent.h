// Test helpers: the mapped content of one PKCS#15 application and a text summary of every mapped field,
// so that two mappings (the card's and a rewritten one) can be compared field by field.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "scframework/pkcs15map/AuthObjects.h"
#include "scframework/pkcs15map/CertificateEntries.h"
#include "scframework/pkcs15map/ContainerEntries.h"
#include "scframework/pkcs15map/KeyEntries.h"

// After the mapping's headers: a Windows header defines WIN32, after which the ASN.1 runtime's headers
// would declare their symbols as imported from a DLL.
#include "scframework/core/StringUtils.h"

namespace pkcs15test {

using namespace scframework;
using pkcs15map::Bytes;

inline std::string hex(const std::vector<unsigned char>& bytes)
{
    return core::vectorToHex(bytes);
}

inline std::string pathHex(const datamodel::ObjectPath& path, bool withId)
{
    // The components are joined without separators and the id follows as at least four hex digits:
    // 3F00, 5015 and id 0x5033 give "3F0050155033". An id of 0 is left out, so callers that must
    // show a zero id print it themselves.
    std::string text;
    for (const auto& component : path.adfList) text += hex(component);
    if (withId && path.id) {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", path.id);
        text += id;
    }
    return text;
}

inline std::string rulesText(const std::vector<datamodel::AccessConditionRule>& rules)
{
    // Rules keep their order, so a reordered list counts as a difference. Operations 0 and 2 under
    // condition code 1 with credential 2 in both places give "[5:1,2,2]". The casts make
    // byte-sized fields print as numbers instead of characters.
    std::ostringstream out;
    for (const auto& rule : rules)
        out << "[" << rule._operations.to_ulong() << ":" << int(rule._accessCondition._acByte) << ","
            << int(rule._accessCondition._credentialID) << "," << int(rule._accessCondition._credentialAltID) << "]";
    return out.str();
}

/// The directory files of one application and what the mapping makes of them.
struct Application
{
    // These bytes and `base` are the input: set them first, then call map(), which fills the other
    // members from them.
    Bytes aodf, prkdf, pukdf, cdf, dodf;
    pkcs15map::AuthIdNumberMap numbers;
    pkcs15map::SeIdentifierMap seIds;
    pkcs15map::Credentials credentials;
    pkcs15map::PrivateKeys privateKeys;
    pkcs15map::PublicKeys publicKeys;
    pkcs15map::Certificates certificates;
    pkcs15map::DataObjects dataObjects;
    datamodel::ObjectPath base;

    void map()
    {
        // The index is passed in by reference and filled, so numbers from an earlier mapping are
        // cleared first. It has to be built before decodeAodf(), which takes the authId numbers
        // and SE identifiers as input.
        numbers.clear();
        seIds.clear();
        pkcs15map::indexAuthObjects(aodf, numbers, seIds);
        credentials = pkcs15map::decodeAodf(aodf, numbers, seIds, base);
        // The credentials must be decoded by now, since the access rules of keys and certificates
        // are resolved against this list. The mechanism map stays empty, here and in rewritten(),
        // so both directions work without algorithm references from the card.
        const pkcs15map::CredentialList list = pkcs15map::credentialList(credentials);
        const pkcs15map::MechanismMap mechanisms;
        privateKeys = pkcs15map::decodePrkdf(prkdf, base, mechanisms, &list);
        publicKeys = pkcs15map::decodePukdf(pukdf, base, mechanisms, &list);
        certificates = pkcs15map::decodeCdf(cdf, base, &list);
        dataObjects = pkcs15map::decodeDodf(dodf, base, credentials);
    }

    datamodel::CredentialMap credentialMap() const
    {
        // The map holds plain pointers to objects owned by `credentials`, so it must not be used
        // after another map() call replaces them. If two credentials share a number, the later one
        // wins.
        datamodel::CredentialMap map;
        for (const auto& credential : credentials) map[credential->_credentialID] = credential.get();
        return map;
    }

    /// Every directory file written again from the mapped objects.
    Application rewritten() const
    {
        Application out;
        out.base = base;
        const auto map = credentialMap();
        const pkcs15map::MechanismMap mechanisms;
        // Unlike the other directory files, which are built from nothing, this one starts as a
        // copy and is patched one credential at a time. Each update works on the result of the
        // previous one, so the changes add up; an empty result leaves the file as it was.
        out.aodf = aodf;
        for (const auto& credential : credentials) {
            Bytes updated = pkcs15map::updateAodfEntry(out.aodf, *credential, pkcs15map::kWriteLifeCycleState);
            if (!updated.empty()) out.aodf = updated;
        }
        // Entries are appended in the order of the mapped objects, which keeps the lines of both
        // summaries aligned. The same holds for the three loops that follow.
        for (const auto& key : privateKeys) {
            const Bytes e = pkcs15map::encodePrivateKeyEntry(*key, base, mechanisms, map);
            out.prkdf.insert(out.prkdf.end(), e.begin(), e.end());
        }
        for (const auto& key : publicKeys) {
            const Bytes e = pkcs15map::encodePublicKeyEntry(*key, base, mechanisms, map);
            out.pukdf.insert(out.pukdf.end(), e.begin(), e.end());
        }
        for (const auto& certificate : certificates) {
            const Bytes e = pkcs15map::encodeCertificateEntry(certificate.get(), base, map);
            out.cdf.insert(out.cdf.end(), e.begin(), e.end());
        }
        for (const auto& object : dataObjects) {
            const Bytes e = pkcs15map::encodeDataObjectEntry(*object, base, map);
            out.dodf.insert(out.dodf.end(), e.begin(), e.end());
        }
        // The objects of `out` come from its new bytes, not from this object, so its summary shows
        // what a reader of the rewritten files would get.
        out.map();
        return out;
    }

    /// One line per mapped object with every field the mapping sets.
    std::vector<std::string> summary() const
    {
        // The order of the groups is fixed, so two summaries can be compared line by line. A field
        // takes part in the comparison only if it is printed here; a newly mapped one has to be
        // added.
        std::vector<std::string> lines;
        for (const auto& c : credentials) {
            std::ostringstream s;
            s << "credential " << c->_label << " type=" << c->_secretType << " purpose=" << c->_secretPurpose
              << " id=" << int(c->_credentialID) << " authId=" << hex(c->_extendedID)
              << " card=" << int(c->_cardCredentialID) << " change=" << int(c->_changeCredentialID)
              << " unblock=" << hex(c->_unblockCredentialIDs) << " local=" << c->_local << " se=" << int(c->_se)
              << " lcs=" << c->_lifeCycleState << " sm=" << c->_useRequiredSM << " path=" << pathHex(c->_path, true);
            // Fields of a derived class are added only when the object is of that class, so a
            // credential decoded as the wrong kind also shows up as a different line.
            if (auto* p = dynamic_cast<const datamodel::PasswordCredential*>(c.get())) {
                const auto& a = p->_pinAttribute;
                s << " min=" << int(a.minSize) << " max=" << int(a.maxSize) << " stored=" << int(a.reservedSize)
                  << " format=" << a.format << " case=" << a.caseSensitive << " padded=" << a.padded
                  << " pad=" << int(a.paddingChar) << " init=" << a.initialized
                  << " changed=" << core::formatTime(a.lastChangeTime, "%Y%m%d%H%M%S");
            }
            if (auto* b = dynamic_cast<const datamodel::BiometricCredential*>(c.get()))
                for (const auto& info : b->_bioInfoList)
                    s << " bio=" << info.referenceQualifier << "/" << info.bioType << "/" << info.bioSubType;
            lines.push_back(s.str());
        }
        // Private and public keys share this part. The id is printed apart from the path and in
        // decimal, so that 0 stays visible: 0x4301 appears as "/17153", a missing id as "/0".
        auto key = [](std::ostringstream& s, const datamodel::KeyObject& k) {
            s << k.label << " priv=" << k.priv << " mod=" << k.modifiable << " copy=" << k.copyable
              << " destroy=" << k.destroyable << " id=" << hex(k.id) << " type=" << k._keyType << " size=" << k.keySize
              << " ops=" << k.keyOperations.to_ulong() << " props=" << k.keyProperties.to_ulong() << " gen=" << k.keyGen
              << " native=" << k.native << " cred=" << int(k.defaultCredentialId) << " lcs=" << k.lifeCycleState
              << " path=" << pathHex(k.path, false) << "/" << k.path.id
              << " rules=" << rulesText(k.accessConditionRules);
            // These conditions belong to single key operations and are listed beside the general
            // rules: operation 3 with code 1 and credential 2 adds " op3=1,2".
            for (const auto& [op, condition] : k.keyOperationAccess)
                s << " op" << op << "=" << int(condition._acByte) << "," << int(condition._credentialID);
        };
        for (const auto& k : privateKeys) {
            std::ostringstream s;
            s << "private ";
            key(s, *k);
            if (auto* ec = dynamic_cast<const datamodel::EcPrivateKeyObject*>(k.get()))
                s << " params=" << hex(ec->ecParams);
            lines.push_back(s.str());
        }
        for (const auto& k : publicKeys) {
            std::ostringstream s;
            s << "public ";
            key(s, *k);
            s << " direct=" << k->directValue;
            if (auto* rsa = dynamic_cast<const datamodel::RsaPublicKeyObject*>(k.get()))
                s << " n=" << hex(rsa->publicModulus) << " e=" << hex(rsa->publicExponent);
            if (auto* ec = dynamic_cast<const datamodel::EcPublicKeyObject*>(k.get()))
                s << " params=" << hex(ec->ecParams) << " point=" << hex(ec->ecPoint);
            lines.push_back(s.str());
        }
        for (const auto& c : certificates) {
            std::ostringstream s;
            s << "certificate " << c->label << " priv=" << c->priv << " mod=" << c->modifiable
              << " copy=" << c->copyable << " destroy=" << c->destroyable << " id=" << hex(c->id)
              << " trusted=" << c->isTrusted() << " path=" << pathHex(c->path, true)
              << " rules=" << rulesText(c->accessConditionRules);
            lines.push_back(s.str());
        }
        for (const auto& d : dataObjects) {
            std::ostringstream s;
            s << "data " << d->label << " priv=" << d->priv << " mod=" << d->modifiable << " destroy=" << d->destroyable
              << " app=" << d->application << " oid=" << hex(d->applicationOID) << " path=" << pathHex(d->path, true)
              << " rules=" << rulesText(d->accessConditionRules);
            lines.push_back(s.str());
        }
        return lines;
    }
};

}  // namespace pkcs15test
