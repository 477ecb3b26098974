// The rules every change of the key-container list keeps, whatever card holds the keys: one default
// container at most, a key id changed on every object of the key or on none, an imported RSA key
// stored with its own public exponent, and an import that fails half way leaves no key behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "minidriver/card/SmartcardInterface.h"

namespace scframework::datamodel {
class CardProfile;
class DataObject;
class KeyObject;
}  // namespace scframework::datamodel

namespace tessel::minidriver {

using Bytes = std::vector<unsigned char>;

/// Keeps the default flag on the first valid container that has it (by index) and clears it on every
/// other; when none has it, the first valid container gets it. An empty list stays empty.
void keepSingleDefault(std::vector<SmartcardContainer>& containers);

/// Makes the container at `index` the only default one; false (nothing changed) when no valid
/// container has that index.
bool makeDefaultContainer(std::vector<SmartcardContainer>& containers, uint8_t index);

/// The key spec a container takes from its certificate's key usage (the KU bits of X.509, as OpenSSL reads
/// them: keyEncipherment 0x20, dataEncipherment 0x10, keyAgreement 0x08, encipherOnly 0x01, decipherOnly
/// 0x8000, nonRepudiation 0x40): a usage that enciphers or agrees keys gives the key-exchange spec of the
/// key's kind and size (RSA 1, EC 6 to 8), then nonRepudiation the signature spec (RSA 2, EC 3 to 5); with
/// neither, or for a spec outside 1 to 8, the spec stays.
DWORD keySpecFromKeyUsage(DWORD keySpec, uint32_t keyUsage);

/// True when one of the extended key usages (dotted object identifiers) is smart-card logon.
bool hasSmartcardLogonUsage(const std::vector<std::string>& extendedKeyUsages);

/// Writes one object's new id to the card; 0 on success.
using KeyIdWriter = std::function<DWORD(scframework::datamodel::DataObject& object, const Bytes& newId)>;

/// Gives the private key with `oldId`, its public key and its certificates the id `newId`. Every
/// object is written to the card first; when one write fails the ones already written get their old
/// id back and the profile is left as it was. SCARD_E_NO_KEY_CONTAINER without a private key of
/// `oldId`; SCARD_E_UNEXPECTED when `newId` is empty or already used by another object; otherwise 0
/// or the failing write's status.
DWORD updateKeyId(scframework::datamodel::CardProfile& profile, const Bytes& oldId, const Bytes& newId,
                  const KeyIdWriter& writeOnCard);

/// The RSA fields of an imported key as the card objects store them: the modulus left-padded to
/// bits/8, the five private fields to bits/16 and the key's own public exponent without leading
/// zero bytes (a key whose exponent is not 65537 must keep it, or its signatures would not verify).
struct RsaImportFields
{
    uint32_t bits = 0;
    Bytes modulus, publicExponent, primeP, primeQ, exponentP, exponentQ, coefficient;
};

/// False when a field is longer than its padded size or the modulus or exponent is empty.
bool makeRsaImportFields(uint32_t bits, const Bytes& modulus, const Bytes& publicExponent, const Bytes& p,
                         const Bytes& q, const Bytes& dp, const Bytes& dq, const Bytes& qinv, RsaImportFields& out);

/// The DER SubjectPublicKeyInfo of an RSA public key, from its modulus and its own exponent; empty
/// when the numbers do not make a key.
Bytes rsaSubjectPublicKeyInfo(const Bytes& modulus, const Bytes& publicExponent);

/// The two card steps of an import, the public key first: an import cut between the two (the process killed,
/// the card taken out) leaves a public key that belongs to no private key, which the next key change removes,
/// never a private key without its public one, which no reader could tell from a card's own. When the private
/// key cannot be created the public key created just before is removed again, so a failed import leaves the card
/// as it was; the result is the first failure (the removal's own status is not returned: the import failed either
/// way).
struct ImportSteps
{
    std::function<DWORD()> createPublicKey;
    std::function<DWORD()> createPrivateKey;
    std::function<DWORD()> removePublicKey;
};
DWORD runImport(const ImportSteps& steps);

/// The usages of the two key objects of a new container and the private key's access modes that need the PIN.
struct NewKeyUsages
{
    uint16_t privateUsage = 0;
    uint16_t publicUsage = 0;
    uint16_t pinModes = 0;
};

/// The usages of a key spec's new key objects (an imported key-exchange key does not decipher keys); false for
/// a key spec outside 1 to 8.
bool newKeyUsages(DWORD keySpec, bool imported, NewKeyUsages& out);

/// The DER object identifier of the curve of an EC key spec; empty for the RSA specs.
Bytes curveOfKeySpec(DWORD keySpec);

/// Labels, flags, usages, access rules (read always; update and delete with the PIN for the private key, always
/// for the public one; the private key's PIN modes with the PIN) and the condition of every usage of one object
/// of a new container. The alternate credential id is 0 when it is the credential id.
void describeNewContainerKey(scframework::datamodel::KeyObject& key, bool isPrivate, uint16_t usage, uint16_t pinModes,
                             uint8_t credentialId, uint8_t altCredentialId, const std::string& name, uint32_t keySize);

}  // namespace tessel::minidriver
