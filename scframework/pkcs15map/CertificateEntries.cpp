// Certificate directory entries.
#include "scframework/pkcs15map/CertificateEntries.h"

#include "scframework/core/StringUtils.h"
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/DirectoryFile.h"

namespace scframework::pkcs15map {

using namespace scframework::iso7816_15;
using datamodel::ObjectPath;

// Converts X.509 certificate entries to certificate objects and back. When reading, decodeCdf
// splits a directory file into DER objects, decodeCertificateEntry decodes each one and drops what
// is not X.509, and this method builds the object from the decoded entry. When writing,
// encodeCertificateEntry checks the object's kind and class and passes it to
// encodeX509CertificateEntry. Both directions take a base path for the certificate's file
// reference and the credentials that the access rules refer to, so a round trip needs matching
// arguments.
std::unique_ptr<datamodel::X509CertificateObject> toX509CertificateObject(const CertificateObjectX509& entry,
                                                                          const ObjectPath& base,
                                                                          const CredentialList* credentials)
{
    const CommonObjectAttributes& coa = entry.commonObjectAttributes;
    const std::string label = coa.label ? core::wstringToUtf8(*coa.label) : std::string();
    const bool priv = coa.flags && bitSet(*coa.flags, 0);
    const bool modifiable = coa.flags && bitSet(*coa.flags, 1);
    // Without access rules the certificate counts as destroyable. Once a rule list is present,
    // even an empty one, at least one rule must have access mode bit 3 set.
    bool destroyable = true;
    if (coa.accessControlRules) {
        destroyable = false;
        for (const auto& rule : *coa.accessControlRules)
            if (bitSet(rule.accessMode, 3)) destroyable = true;
    }
    std::vector<datamodel::AccessConditionRule> rules;
    accessRulesToAccessConditions(coa.accessControlRules, rules, credentials);
    const auto& iD = entry.classAttributes.iD;
    const Bytes id(iD.c_ustr(), iD.c_ustr() + iD.Len());
    const bool trusted = entry.classAttributes.authority != nullptr;

    // Stays default-constructed unless the entry refers to its certificate by a path that
    // pathToIsoPath understands. The conversion works on a copy of the base, so a half-converted
    // path never reaches the object.
    ObjectPath path;
    const auto& value = entry.typeAttributes.value;
    if (value.choiceId == CertificateObjectValue::indirectCid && value.indirect &&
        value.indirect->choiceId == ReferencedValue::pathCid) {
        ObjectPath candidate = base;
        bool understood = false;
        pathToIsoPath(value.indirect->path, candidate, understood);
        if (understood) path = candidate;
    }
    auto certificate =
        std::make_unique<datamodel::X509CertificateObject>(id, path, label, priv, modifiable, true, destroyable);
    certificate->setAccessConditionRules(rules);
    certificate->setTrusted(trusted);
    return certificate;
}

std::unique_ptr<datamodel::X509CertificateObject> decodeCertificateEntry(const Bytes& entry, const ObjectPath& base,
                                                                         const CredentialList* credentials)
{
    // Covers the conversion as well as the decoding, so a SNACC error in either costs decodeCdf
    // just this one entry.
    try {
        CertificateChoice choice;
        decodeDer(entry, choice);
        if (choice.choiceId != CertificateChoice::x509CertificateCid || !choice.x509Certificate) return nullptr;
        return toX509CertificateObject(*choice.x509Certificate, base, credentials);
    } catch (const SNACC::SnaccException&) {
        return nullptr;
    }
}

Certificates decodeCdf(const Bytes& file, const ObjectPath& base, const CredentialList* credentials)
{
    Certificates certificates;
    // Entries that give null leave no gap, so a position in the result need not match the position
    // in the file.
    for (const Bytes& object : splitDerObjects(file))
        if (auto certificate = decodeCertificateEntry(object, base, credentials))
            certificates.push_back(std::move(certificate));
    return certificates;
}

// Encodes the bare entry, because ISO 7816-15 gives the X.509 alternative of CertificateChoice no
// tag of its own; decodeCertificateEntry can therefore read the result as a choice. The
// destroyable property is not written, since reading derives it from the access rules.
Bytes encodeX509CertificateEntry(const datamodel::X509CertificateObject& certificate, const ObjectPath& base,
                                 const datamodel::CredentialMap& credentials)
{
    CertificateObjectX509 entry;
    CommonObjectAttributes& coa = entry.commonObjectAttributes;
    coa.label = new UTF8String2(certificate.label);
    coa.flags = new CommonObjectFlags;
    coa.flags->SetSize(3);
    // Bits 0 and 1 are the ones toX509CertificateObject reads back as private and modifiable.
    if (certificate.priv) coa.flags->SetBit(0);
    if (certificate.modifiable) coa.flags->SetBit(1);
    accessConditionsToAccessRules(certificate.accessConditionRules, coa.accessControlRules, credentials);
    const Bytes id = certificate.getId();
    entry.classAttributes.iD.Set(reinterpret_cast<const char*>(id.data()), id.size());
    // The constructor holds the DEFAULT FALSE, which DER leaves out.
    delete entry.classAttributes.authority;
    entry.classAttributes.authority = new SNACC::AsnBool(certificate.isTrusted());
    auto& value = entry.typeAttributes.value;
    // A non-zero path id means the certificate has its own file. The entry then holds just the
    // reference, and any value in the object is ignored.
    if (certificate.path.id != 0) {
        value.choiceId = CertificateObjectValue::indirectCid;
        value.indirect = new ReferencedValue;
        value.indirect->choiceId = ReferencedValue::pathCid;
        value.indirect->path = new Path;
        objectPathToPath(certificate.path, base, *value.indirect->path);
    } else {
        // Without a file the certificate itself goes into the entry; with neither there is nothing to write.
        if (certificate.value.empty()) return {};
        // The value is copied into the entry as it stands, so stray bytes after it would be read
        // as part of the surrounding structure. For example, 30 03 02 01 05 is one element of 5
        // bytes and passes; with one more byte the size is 6, the lengths differ and the method
        // throws instead of returning empty.
        const std::size_t length = berElementLength(certificate.value.data(), certificate.value.size());
        if (length == 0 || length != certificate.value.size())
            throw SNACC::SnaccException(__FILE__, __LINE__, "encodeX509CertificateEntry",
                                        "certificate value is not one BER element", DECODE_ERROR);
        value.choiceId = CertificateObjectValue::directCid;
        value.direct = new SNACC::AsnAny;
        auto* buf = new SNACC::AsnBuf;
        buf->PutSegRvs(reinterpret_cast<const char*>(certificate.value.data()), certificate.value.size());
        // Returns to the start of the bytes just put in, so that encodeDer reads the value from
        // its first byte.
        buf->ResetMode();
        value.direct->anyBuf = buf;
    }
    return encodeDer(entry);
}

Bytes encodeCertificateEntry(const datamodel::DataObject* object, const ObjectPath& base,
                             const datamodel::CredentialMap& credentials)
{
    if (!object) return {};
    const int kind = object->getObjectType();
    // The three kinds are encoded alike: the kind does not reach the bytes, and the authority
    // field comes from isTrusted() instead.
    if (kind != datamodel::kCertificateType && kind != datamodel::kTrustedCertificateType &&
        kind != datamodel::kUsefulCertificateType)
        return {};
    const auto* certificate = dynamic_cast<const datamodel::X509CertificateObject*>(object);
    if (!certificate) return {};
    return encodeX509CertificateEntry(*certificate, base, credentials);
}

}  // namespace scframework::pkcs15map
