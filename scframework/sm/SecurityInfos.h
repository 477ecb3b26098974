// EF.CardAccess as SecurityInfos (BSI TR-03110 Part 3): the PACE, chip-authentication and password infos,
// the chosen PACE protocol with its algorithms, the standardized domain parameters and the key derivation.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/Cipher.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/framework-crypto/Kdf.h"

namespace scframework::pace {

class Mapping;

/// A DomainParameterInfo of EF.CardAccess with standardized parameters.
struct DomainParameterInfo
{
    std::string protocol;
    std::string algorithm;
    std::vector<uint8_t> parameter;  ///< the standardized id, 4 bytes, least significant first
    int id = 0;
};

/// The PACE protocol a card offers, with the algorithm choices its object identifier implies.
struct PaceProtocolInfo
{
    std::string oid;
    int version = 0;
    int parameterId = 0;
    std::optional<DomainParameterInfo> domainParameterInfo;

    int getCipherAlgorithm() const;
    int getMacAlgorithm() const;
    int getKeyLength() const;
    int getHashAlgorithm() const;
    int getKeyType() const;
    /// The content bytes of the DER OBJECT IDENTIFIER (no tag and length).
    std::vector<uint8_t> getOidBytes() const;
    core::IntBuffer<uint8_t> oidToBytes() const;
    std::unique_ptr<Mapping> createMapping() const;
};

struct ChipAuthenticationInfo
{
    std::string oid;
    int version = 0;
    int keyId = -1;
};

struct ChipAuthenticationPublicKeyInfo
{
    std::string protocol;
    std::string keyAlgorithm;
    std::vector<uint8_t> publicKey;
    int keyId = -1;
    crypto::ECParameter ecParameter;
    crypto::DHParameter dhParameter;
};

/// How a card stores one of its PACE passwords (ISO/IEC 7816-15 password attributes).
struct PasswordInfo
{
    std::string oid;
    int passwordId = 0;
    int minLength = 4;
    int maxLength = 8;
    int storedLength = 8;
    uint8_t pad = 0xFF;
    int flags = 0;
    int encoding = 1;
};

struct CardInfo
{
    std::string url, second, third;
};

struct CardSecurityInfos
{
    std::list<PaceProtocolInfo> paceInfos;
    std::list<ChipAuthenticationInfo> chipAuthenticationInfos;
    std::list<DomainParameterInfo> chipAuthenticationDomainParameters;
    std::list<ChipAuthenticationPublicKeyInfo> chipAuthenticationPublicKeys;
    std::map<int, PasswordInfo> passwordInfos;
    bool terminalAuthentication = false;
    std::optional<CardInfo> cardInfo;

    /// The first PACE info with this parameter id.
    std::optional<PaceProtocolInfo> findPaceInfo(int parameterId) const;
};

/// Decodes EF.CardAccess. Bytes that are not a SecurityInfos set give an empty record; an element that does
/// not decode as its protocol's type is skipped. Integers that do not fit 32 bits throw the ASN.1 runtime's
/// exception (callers that read the card catch it).
CardSecurityInfos parseSecurityInfos(std::vector<uint8_t> bytes);

bool isPaceOid(const std::string& oid);
bool isGenericMappingOid(const std::string& oid);
bool isIntegratedMappingOid(const std::string& oid);
bool isDhMappingOid(const std::string& oid);
bool isEcdhMappingOid(const std::string& oid);
bool isChipAuthenticationOid(const std::string& oid);
/// 1 to 4 for the password infos of MRZ, CAN, PIN and PUK, else 0.
int getSecurityInfo12Variant(const std::string& oid);

/// Ids 0 to 2: the RFC 5114 groups; 8 to 18: the standard's curves; anything else: empty.
std::unique_ptr<crypto::DomainParameter> getStandardizedDomainParameters(unsigned int id);
crypto::BigInteger bigIntegerFromBytes(std::vector<uint8_t> bytes);
/// An encoded INTEGER (tag, length, at most 4 content bytes) as int; throws the ASN.1 runtime's exceptions.
int decodeAsnInteger(const std::vector<uint8_t>& encoded);
/// Dotted text to DER OBJECT IDENTIFIER content bytes; empty for text that is not an identifier.
std::vector<uint8_t> oidContentBytes(const std::string& dotted);

}  // namespace scframework::pace
