// Fuzz target for the decoders of card data in the PKCS#15 mapping: the first byte picks the decoder,
// the rest is the content of a directory file (or a file-system description, a KSP value, an OID).
// What decodes is written back again where a writer exists.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "scframework/pkcs15map/AuthObjects.h"
#include "scframework/pkcs15map/CertificateEntries.h"
#include "scframework/pkcs15map/ContainerEntries.h"
#include "scframework/pkcs15map/FileSystemValues.h"
#include "scframework/pkcs15map/KeyEntries.h"

using namespace scframework;
using namespace scframework::pkcs15map;

namespace {

template <class F>
void tolerate(F f)
{
    try {
        f();
    } catch (const std::exception&) {
        // Writers may refuse what a reader accepted; refusing is fine, crashing is not.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const Bytes content(data + 1, data + size);
    const datamodel::ObjectPath base({{0x3F, 0x00}}, 0);
    const MechanismMap mechanisms{{1, 0x1041}};
    AuthIdNumberMap numbers;
    SeIdentifierMap seIds;
    indexAuthObjects(content, numbers, seIds);
    const Credentials credentials = decodeAodf(content, numbers, seIds, base);
    const CredentialList list = credentialList(credentials);
    datamodel::CredentialMap map;
    for (const auto& c : credentials) map[c->_credentialID] = c.get();
    switch (data[0] % 8) {
        case 0:
            for (const auto& c : credentials) {
                tolerate([&] { updateAodfEntry(content, *c, 7); });
                tolerate([&] { updateAodfBiometricEntries(content, *c, {{1, 2, 3}}); });
            }
            break;
        case 1:
            for (const auto& k : decodePrkdf(content, base, mechanisms, &list))
                tolerate([&] { encodePrivateKeyEntry(*k, base, mechanisms, map); });
            break;
        case 2:
            for (const auto& k : decodePukdf(content, base, mechanisms, &list))
                tolerate([&] { encodePublicKeyEntry(*k, base, mechanisms, map); });
            break;
        case 3:
            for (const auto& c : decodeCdf(content, base, &list))
                tolerate([&] { encodeCertificateEntry(c.get(), base, map); });
            break;
        case 4:
            for (const auto& d : decodeDodf(content, base, credentials))
                tolerate([&] { encodeDataObjectEntry(*d, base, map); });
            break;
        case 5:
            for (const auto& k : decodeSkdf(content, base, mechanisms, credentials))
                tolerate([&] { encodeSecretKeyEntry(*k, mechanisms, map); });
            break;
        case 6: {
            datamodel::DirectoryEntry root;
            if (decodeFileSystem(content, root)) tolerate([&] { encodeFileSystem(root); });
            decodeKspDataValue(content);
            break;
        }
        default:
            oidDerToText(content);
            break;
    }
    return 0;
}
