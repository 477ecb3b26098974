// EF.CardAccess decoding, PACE algorithm choices, standardized domain parameters and the TR-03110 KDF.
#include "scframework/sm/SecurityInfos.h"

#include <sstream>

#include "scframework/framework-asn1/framework-asn1-tr031xx/src/tr03111.h"
#include "scframework/framework-crypto/DHKey.h"
#include "scframework/iso7816/DataElement.h"
#include "scframework/sm/PaceMapping.h"

namespace scframework::pace {

namespace {

// Decodes the security infos a card announces and answers questions about PACE object identifiers.
// parseSecurityInfos decodes the outer set, then hands each element, encoded again, to a
// SecurityInfoCollector, which decodes it as the type its identifier announces and gives up the
// gathered result in finish. Two kinds of failure stay apart: a set or element that does not
// decode is dropped quietly, while an integer too wide for 32 bits throws through to the caller.
// The PaceProtocolInfo getters derive cipher, MAC, key length and hash from the last arc of the
// identifier alone.
const std::string kPacePrefix = "0.4.0.127.0.7.2.2.4.";
const std::string kCaPrefix = "0.4.0.127.0.7.2.2.3.";
const std::string kStandardizedDomainParameters = "0.4.0.127.0.7.1.2";

/// m and c of 0.4.0.127.0.7.2.2.4.m.c; false for any other text.
bool paceArcs(const std::string& oid, int& mapping, int& suite)
{
    // The exact length admits one digit per arc. For 0.4.0.127.0.7.2.2.4.2.3 the prefix takes 20
    // of 23 characters, leaving "2.3": mapping 2, suite 3. On false the outputs keep what the
    // caller put there.
    if (oid.size() != kPacePrefix.size() + 3 || oid.compare(0, kPacePrefix.size(), kPacePrefix) != 0) return false;
    const char m = oid[kPacePrefix.size()];
    const char dot = oid[kPacePrefix.size() + 1];
    const char c = oid[kPacePrefix.size() + 2];
    if (dot != '.' || m < '1' || m > '4' || c < '1' || c > '4') return false;
    mapping = m - '0';
    suite = c - '0';
    return true;
}

// Real suites run from 1 to 4, so 0 is free to mean that the text is no PACE protocol identifier.
int suiteOf(const std::string& oid)
{
    int m = 0, c = 0;
    return paceArcs(oid, m, c) ? c : 0;
}

/// The cipher, MAC and key length of a PACE suite (the last arc: 3DES, AES-128, AES-192, AES-256).
struct SuiteAlgorithms
{
    int cipher;
    int mac;
    // In bits. The 112 for 3DES counts the effective bits of its two keys, not the 16 bytes they
    // fill with parity.
    int keyLength;
};

// The returned reference stays valid because the table is static.
const SuiteAlgorithms& suiteAlgorithmsOf(const std::string& oid)
{
    static const SuiteAlgorithms kSuites[] = {
        {crypto::CIPHER_3DES_112, crypto::MAC_ISO9797_ALG3, 112},
        {crypto::CIPHER_AES_128, crypto::MAC_AES128_CMAC, 128},
        {crypto::CIPHER_AES_192, crypto::MAC_AES192_CMAC, 192},
        {crypto::CIPHER_AES_256, crypto::MAC_AES256_CMAC, 256},
    };
    // An identifier that names no suite gets the AES-256 suite.
    const int suite = suiteOf(oid);
    // Suite 1 takes row 0 and suite 3 row 2; both 4 and 0 take row 3. The order of the rows
    // therefore has to follow the arc.
    return kSuites[suite >= 1 && suite <= 3 ? suite - 1 : 3];
}

// A std::string must not be built from a null pointer, so null text becomes an empty string, which
// equals none of the identifiers compared in this code.
std::string dotted(const SNACC::AsnOid& oid)
{
    const char* text = static_cast<const char*>(oid);
    return text ? std::string(text) : std::string();
}

std::vector<uint8_t> encodeType(const SNACC::AsnType& object)
{
    SNACC::AsnBuf b;
    const SNACC::AsnLen length = object.BEnc(b);
    // The encoder has filled the buffer; it must be switched back to reading before GetSeg can
    // take the bytes out.
    b.ResetMode();
    std::vector<uint8_t> out(length);
    if (length) b.GetSeg(reinterpret_cast<char*>(out.data()), static_cast<long>(length));
    return out;
}

/// Decodes the whole of bytes as T; throws what the runtime throws.
template <class T>
void decodeAs(const std::vector<uint8_t>& bytes, T& object)
{
    SNACC::AsnBuf in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    SNACC::AsnLen used = 0;
    object.BDec(in, used);
}

/// A decoded INTEGER as a 32-bit int, through the same checked reading as decodeAsnInteger.
int toInt(const SNACC::AsnInt& value)
{
    // Throws when the content is longer than four bytes, so a wide version or id is never cut to a
    // wrong but plausible number.
    return decodeAsnInteger(encodeType(value));
}

/// The standardized parameter id of an AlgorithmIdentifier, or nothing for explicit parameters.
std::optional<int> standardizedId(const scframework::asn1::AlgorithmIdentifier& algorithm)
{
    if (dotted(algorithm.algorithm) != kStandardizedDomainParameters || algorithm.parameters == nullptr)
        return std::nullopt;
    // The parameters have to be an INTEGER: another tag makes decodeAsnInteger throw. The
    // collector does not guard this call, so the exception ends the whole parse and
    // PaceStack::loadSecurityInfos then drops its cached card data.
    return decodeAsnInteger(encodeType(*algorithm.parameters));
}

DomainParameterInfo domainInfo(const std::string& protocol, const std::string& algorithm, int id)
{
    DomainParameterInfo info;
    info.protocol = protocol;
    info.algorithm = algorithm;
    const uint32_t v = static_cast<uint32_t>(id);
    // The id is stored least significant byte first: 258, or 0x102, becomes 02 01 00 00. The
    // unsigned copy keeps the shifts well defined for a negative id.
    info.parameter = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                      static_cast<uint8_t>(v >> 24)};
    info.id = id;
    return info;
}

/// A bounded walk over DER: each length is checked against what is left before its bytes are taken.
struct DerCursor
{
    // Points into the caller's buffer, which must outlive the cursor and every value pointer it
    // gives out.
    const uint8_t* p;
    size_t n;
    // Moves past one element and leaves value pointing at its content. On false the cursor has not
    // moved, though tag may already be written.
    bool next(uint8_t& tag, const uint8_t*& value, size_t& length)
    {
        if (n < 2) return false;
        tag = p[0];
        size_t len = p[1], header = 2;
        if (len & 0x80) {
            const size_t count = len & 0x7F;
            // A count of 0 would be the indefinite length, which DER forbids. At most three length
            // bytes keep the length below 2^24. With 82 01 0A the count is 2, the length 266 and
            // the header 4 bytes.
            if (count == 0 || count > 3 || n < 2 + count) return false;
            len = 0;
            for (size_t i = 0; i < count; ++i) len = (len << 8) | p[2 + i];
            header = 2 + count;
        }
        // The header is known to fit into n by now, so the subtraction cannot wrap, whatever
        // length the card claims.
        if (len > n - header) return false;
        value = p + header;
        length = len;
        p += header + len;
        n -= header + len;
        return true;
    }
    // An element with another tag is consumed all the same, so a caller cannot try a second tag on
    // it; the callers here give up on false.
    bool expect(uint8_t want, const uint8_t*& value, size_t& length)
    {
        uint8_t tag = 0;
        return next(tag, value, length) && tag == want;
    }
};

// Turns the content bytes of an object identifier into dotted text: 2A 86 48 gives 1.2.840, as
// 0x2A is 42 = 40 * 1 + 2 and 6 * 128 + 72 is 840. Malformed content gives an empty string.
std::string dottedOfContent(const uint8_t* p, size_t n)
{
    if (n == 0) return {};
    std::string out;
    uint64_t value = 0;
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
        // Checked before the shift: a value of at most 2^50 grows to less than 2^58, so 64 bits
        // cannot overflow however many continuation bytes follow.
        if (value > (uint64_t{1} << 50)) return {};
        value = (value << 7) | (p[i] & 0x7F);
        if (p[i] & 0x80) continue;
        if (first) {
            // The first number packs two arcs as 40 * first + second. The second stays below 40
            // under 0 and 1, so everything from 80 up belongs to 2.
            const uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
            out = std::to_string(top) + "." + std::to_string(value - 40 * top);
            first = false;
        } else {
            out += "." + std::to_string(value);
        }
        value = 0;
    }
    // A last byte with its top bit set announces a continuation that is not there: the identifier
    // is cut short and gives nothing.
    return (p[n - 1] & 0x80) ? std::string() : out;
}

crypto::BigInteger unsignedOf(const uint8_t* p, size_t n)
{
    return crypto::BigInteger::fromBytes(p, n, false);
}

/// The parameters of an EC public key: a named curve (its object identifier) or explicit ANSI X9.62
/// ECParameters over a prime field.
std::optional<crypto::ECParameter> ecParametersOf(const std::vector<uint8_t>& der)
{
    DerCursor top{der.data(), der.size()};
    uint8_t tag = 0;
    const uint8_t* v = nullptr;
    size_t n = 0;
    if (!top.next(tag, v, n)) return std::nullopt;
    if (tag == 0x06) {
        // The lookup takes dotted text, so the identifier's content is converted first. A curve
        // the library does not know yields no parameters.
        const auto curve = crypto::findNamedCurve(dottedOfContent(v, n));
        if (!curve) return std::nullopt;
        return static_cast<const crypto::ECParameter&>(*curve);
    }
    if (tag != 0x30) return std::nullopt;
    DerCursor seq{v, n};
    const uint8_t *version, *field, *curve, *base, *order, *cofactor = nullptr;
    // Only the cofactor gets starting values, since it alone may still be unread when the function
    // goes on.
    size_t versionLength, fieldLength, curveLength, baseLength, orderLength, cofactorLength = 0;
    if (!seq.expect(0x02, version, versionLength) || !seq.expect(0x30, field, fieldLength) ||
        !seq.expect(0x30, curve, curveLength) || !seq.expect(0x04, base, baseLength) ||
        !seq.expect(0x02, order, orderLength))
        return std::nullopt;
    // The cofactor is optional: with nothing left its pointer stays null and h keeps its 1.
    // Something other than an INTEGER in its place refuses the parameters.
    if (seq.n > 0 && !seq.expect(0x02, cofactor, cofactorLength)) return std::nullopt;
    DerCursor fieldSeq{field, fieldLength};
    const uint8_t *fieldType, *prime;
    size_t fieldTypeLength, primeLength;
    // Curves over binary fields carry another field type and are refused, because the rest of the
    // function takes the second element as a prime.
    if (!fieldSeq.expect(0x06, fieldType, fieldTypeLength) || !fieldSeq.expect(0x02, prime, primeLength) ||
        dottedOfContent(fieldType, fieldTypeLength) != "1.2.840.10045.1.1")
        return std::nullopt;
    DerCursor curveSeq{curve, curveLength};
    const uint8_t *a, *b;
    size_t aLength, bLength;
    // The seed that X9.62 allows after b is not needed and stays unread.
    if (!curveSeq.expect(0x04, a, aLength) || !curveSeq.expect(0x04, b, bLength)) return std::nullopt;
    const crypto::BigInteger p = unsignedOf(prime, primeLength);
    // The size comes from the number and not from primeLength: DER puts a zero byte before a prime
    // whose top bit is set, so a 256-bit prime has 33 content bytes.
    const size_t bytes = p.byteCount();
    // Only the uncompressed form 04, x, y is taken: 65 bytes for a 32-byte prime. The length test
    // comes first, so base[0] and both coordinates are known to lie inside the element.
    if (bytes == 0 || baseLength != 2 * bytes + 1 || base[0] != 0x04) return std::nullopt;
    const crypto::BigInteger nOrder = unsignedOf(order, orderLength);
    int32_t h = 1;
    if (cofactor) {
        // Three bytes at most keep h positive in an int32_t, and an INTEGER without content is
        // refused.
        if (cofactorLength == 0 || cofactorLength > 3) return std::nullopt;
        h = 0;
        for (size_t i = 0; i < cofactorLength; ++i) h = (h << 8) | cofactor[i];
    }
    const crypto::ECPoint g(crypto::BigInteger::fromBytes(base + 1, bytes),
                            crypto::BigInteger::fromBytes(base + 1 + bytes, bytes));
    const crypto::ECCurve ec(bytes, unsignedOf(a, aLength), unsignedOf(b, bLength), nOrder, h, p);
    return crypto::ECParameter(ec, g, nOrder, h);
}

/// PKCS #3 DH parameters: prime and base (a private-value length, when present, is not an order).
std::optional<crypto::DHParameter> dhParametersOf(const std::vector<uint8_t>& der)
{
    DerCursor top{der.data(), der.size()};
    const uint8_t* v = nullptr;
    size_t n = 0;
    if (!top.expect(0x30, v, n)) return std::nullopt;
    DerCursor seq{v, n};
    const uint8_t *p, *g;
    size_t pLength, gLength;
    if (!seq.expect(0x02, p, pLength) || !seq.expect(0x02, g, gLength)) return std::nullopt;
    // PKCS #3 carries no subgroup order, so Zero goes in its place.
    return crypto::DHParameter(unsignedOf(p, pLength), unsignedOf(g, gLength), crypto::BigInteger::Zero);
}

PasswordInfo passwordInfoOf(const scframework::tr031xx::PasswordInfo& decoded, const std::string& oid)
{
    PasswordInfo info;
    info.oid = oid;
    info.passwordId = toInt(decoded.requiredPwdData.pwdIdPwdId);
    const auto* optional = decoded.optionalPwdData;
    // Without the optional block the remaining fields keep the defaults of PasswordInfo itself,
    // not the substitutes set below.
    if (optional == nullptr) return info;
    info.encoding = optional->pwdType ? static_cast<int>(static_cast<long>(*optional->pwdType)) : 2;
    // Absent lengths become -1, which no real length can be, so they stay distinct from an
    // explicit 0.
    info.minLength = optional->minLength ? toInt(*optional->minLength) : -1;
    info.storedLength = optional->storedLength ? toInt(*optional->storedLength) : -1;
    info.maxLength = optional->maxLength ? toInt(*optional->maxLength) : -1;
    // ISO/IEC 7816-15 gives padChar one byte, which leaves the pad at FF; a longer value gives its first byte.
    if (optional->padChar && optional->padChar->Len() > 1)
        info.pad = static_cast<uint8_t>(optional->padChar->c_str()[0]);
    int flags = 0;
    const auto& bits = optional->pwdFlags;
    // ASN.1 numbers bits from the top of the first byte, while flags has bit i at 1 << i: a first
    // byte of 0x50 sets bits 1 and 3 and gives 0x0A. Bits beyond a short string count as clear,
    // and those from 12 on are ignored.
    for (size_t i = 0; i < 12 && i < bits.BitLen(); ++i)
        if (bits.data()[i / 8] & (0x80 >> (i % 8))) flags |= 1 << i;
    info.flags = flags;
    return info;
}

/// An element that does not decode as the type its identifier announces is skipped; the conversions of its
/// integers are not guarded, so a value beyond 32 bits reaches the caller.
template <class T>
bool decodedWhole(const std::vector<uint8_t>& element, T& object)
{
    // After false the object may hold part of the element, so callers must drop it.
    try {
        decodeAs(element, object);
        return true;
    } catch (...) {
        return false;
    }
}

bool isPaceDomainParameterOid(const std::string& oid)
{
    // One arc after the prefix, where a protocol identifier has two: the lengths alone keep this
    // test and isPaceOid from both accepting a text.
    return oid.size() == kPacePrefix.size() + 1 && oid.compare(0, kPacePrefix.size(), kPacePrefix) == 0 &&
           oid.back() >= '1' && oid.back() <= '4';
}

/// The public value of a DH chip-authentication key: the bit string holds a DER INTEGER.
std::optional<std::vector<uint8_t>> dhPublicValueOf(const std::vector<uint8_t>& content)
{
    if (content.size() < 2 || content[0] != 0x02) return std::nullopt;
    const size_t lengthField = iso7816::berLengthFieldSize(content.data() + 1, content.size() - 1);
    if (lengthField == 0) return std::nullopt;
    const size_t length = iso7816::decodeBerLength(content.data() + 1, lengthField);
    const size_t header = 1 + lengthField;
    // The INTEGER must fill the bit string exactly. For a 128-byte value, 02 81 80 gives a length
    // field of 2 and a header of 3, so 131 bytes are expected; a byte more or less refuses the
    // key.
    if (content.size() - header != length) return std::nullopt;
    return crypto::BigInteger::toBytes(
        bigIntegerFromBytes({content.begin() + static_cast<std::ptrdiff_t>(header), content.end()}));
}

/// A chip-authentication public key of an EC or DH algorithm; nothing for another algorithm or a DH value
/// that is no whole INTEGER.
std::optional<ChipAuthenticationPublicKeyInfo> chipAuthenticationKeyOf(
    const std::string& oid, const scframework::tr031xx::ChipAuthenticationPublicKeyInfo& key)
{
    ChipAuthenticationPublicKeyInfo info;
    info.protocol = oid;
    info.keyAlgorithm = dotted(key.chipAuthenticationPublicKey.algorithm.algorithm);
    const auto& bits = key.chipAuthenticationPublicKey.subjectPublicKey;
    const std::vector<uint8_t> content(bits.data(), bits.data() + bits.length());
    const auto* parameters = key.chipAuthenticationPublicKey.algorithm.parameters;
    const std::vector<uint8_t> parameterBytes = parameters ? encodeType(*parameters) : std::vector<uint8_t>();
    // The identifier of EC public keys; the one tested below is PKCS #3 Diffie-Hellman.
    if (info.keyAlgorithm == "1.2.840.10045.2.1") {
        // Parameters that are absent or unreadable do not cost the key: it is kept with
        // ecParameter as constructed. The DH branch does the same for its parameters and gives up
        // only on the public value.
        if (!parameterBytes.empty())
            if (auto ec = ecParametersOf(parameterBytes)) info.ecParameter = *ec;
        // Point encodings of a usable key start with 02, 03 or 04, so there is no leading zero to
        // lose on the way through a number.
        info.publicKey = crypto::BigInteger::toBytes(bigIntegerFromBytes(content));
    } else if (info.keyAlgorithm == "1.2.840.113549.1.3.1") {
        auto value = dhPublicValueOf(content);
        if (!value) return std::nullopt;
        info.publicKey = std::move(*value);
        if (!parameterBytes.empty())
            if (auto dh = dhParametersOf(parameterBytes)) info.dhParameter = *dh;
    } else {
        return std::nullopt;
    }
    info.keyId = key.keyId ? toInt(*key.keyId) : -1;
    return info;
}

/// Gathers the elements of EF.CardAccess by kind; the PACE infos take their domain parameters at the end,
/// whatever the order of the elements.
class SecurityInfoCollector
{
public:
    // Takes one element, encoded whole with its identifier. The tests exclude each other, so their
    // order does not matter, and an identifier that matches none is ignored. Exceptions from the
    // integer conversions pass through.
    void add(const std::string& oid, const std::vector<uint8_t>& element)
    {
        if (isPaceOid(oid)) {
            addPace(oid, element);
        } else if (isPaceDomainParameterOid(oid)) {
            addPaceDomain(oid, element);
        } else if (const int variant = getSecurityInfo12Variant(oid); variant != 0) {
            scframework::tr031xx::PasswordInfo password;
            // The first info for a variant wins, as emplace does not replace.
            // PaceStack::loadCardAccess reads these map keys as the credential types the card
            // offers.
            if (decodedWhole(element, password)) m_result.passwordInfos.emplace(variant, passwordInfoOf(password, oid));
        } else if (isChipAuthenticationOid(oid)) {
            scframework::tr031xx::ChipAuthenticationInfo ca;
            if (!decodedWhole(element, ca)) return;
            m_result.chipAuthenticationInfos.push_back({oid, toInt(ca.version), ca.keyId ? toInt(*ca.keyId) : -1});
        } else if (oid == "0.4.0.127.0.7.2.2.3.1" || oid == "0.4.0.127.0.7.2.2.3.2") {
            addChipAuthenticationDomain(oid, element);
        } else if (oid == "0.4.0.127.0.7.2.2.1.1" || oid == "0.4.0.127.0.7.2.2.1.2") {
            scframework::tr031xx::ChipAuthenticationPublicKeyInfo key;
            if (!decodedWhole(element, key)) return;
            if (auto info = chipAuthenticationKeyOf(oid, key)) m_keys.push_back(std::move(*info));
        } else if (oid == "0.4.0.127.0.7.2.2.2") {
            scframework::tr031xx::TerminalAuthenticationInfo ta;
            // Only the presence of a decodable element is recorded; its content is not used.
            if (decodedWhole(element, ta)) m_result.terminalAuthentication = true;
        } else if (oid == "0.4.0.127.0.7.2.2.6") {
            scframework::tr031xx::CardInfo card;
            if (decodedWhole(element, card))
                m_result.cardInfo = CardInfo{std::string(card.urlCardInfo.c_str()), {}, {}};
        }
    }

    // To be called once, after the last add: the result is moved out and the collector is spent.
    CardSecurityInfos finish()
    {
        for (const auto& p : m_paces) {
            PaceProtocolInfo info;
            info.oid = p.oid;
            info.version = p.version;
            info.parameterId = p.parameterId;
            const auto domain = m_paceDomains.find(p.oid);
            if (domain != m_paceDomains.end()) info.domainParameterInfo = domain->second;
            m_result.paceInfos.push_back(info);
        }
        m_result.chipAuthenticationPublicKeys = m_keys;
        // A card that lists keys but no chip-authentication info gets one entry per key, with
        // version 0. Its protocol is the key's own identifier, which isChipAuthenticationOid does
        // not accept, so readers of the list must expect both kinds.
        if (m_result.chipAuthenticationInfos.empty())
            for (const auto& key : m_keys) m_result.chipAuthenticationInfos.push_back({key.protocol, 0, key.keyId});
        // A member is not moved implicitly on return; without std::move the whole result would be
        // copied.
        return std::move(m_result);
    }

private:
    struct PaceEntry
    {
        std::string oid;
        int version;
        int parameterId;
    };

    void addPace(const std::string& oid, const std::vector<uint8_t>& element)
    {
        scframework::tr031xx::PACEInfo pace;
        if (!decodedWhole(element, pace)) return;
        // An absent parameter id is kept as 0.
        m_paces.push_back({oid, toInt(pace.version), pace.parameterId ? toInt(*pace.parameterId) : 0});
    }

    void addPaceDomain(const std::string& oid, const std::vector<uint8_t>& element)
    {
        scframework::tr031xx::PACEDomainParameterInfo domain;
        if (!decodedWhole(element, domain)) return;
        const std::optional<int> id = standardizedId(domain.domainParameter);
        // Explicit domain parameters, or another algorithm, give no id here and the element is
        // left out.
        if (!id) return;
        DomainParameterInfo info = domainInfo(oid, kStandardizedDomainParameters, *id);
        // The id becomes the card's own label for these parameters, while the parameter bytes keep
        // the standardized number. With standardized id 13 and label 1, parameter holds 0D 00 00
        // 00 and id is 1.
        info.id = domain.parameterId ? toInt(*domain.parameterId) : 0;
        // The first element for an identifier stays; a later duplicate changes nothing.
        m_paceDomains.emplace(oid, info);
    }

    void addChipAuthenticationDomain(const std::string& oid, const std::vector<uint8_t>& element)
    {
        scframework::tr031xx::ChipAuthenticationDomainParameterInfo domain;
        if (!decodedWhole(element, domain)) return;
        const std::optional<int> id = standardizedId(domain.domainParameter);
        if (!id) return;
        DomainParameterInfo info = domainInfo(oid, kStandardizedDomainParameters, *id);
        // An absent key id is -1 here, as in the chip-authentication infos and keys, and not the 0
        // used for PACE.
        info.id = domain.keyId ? toInt(*domain.keyId) : -1;
        m_result.chipAuthenticationDomainParameters.push_back(info);
    }

    CardSecurityInfos m_result;
    std::list<PaceEntry> m_paces;
    std::map<std::string, DomainParameterInfo> m_paceDomains;
    // Kept apart from m_result until finish, which also needs them to make up missing
    // chip-authentication infos.
    std::list<ChipAuthenticationPublicKeyInfo> m_keys;
};

}  // namespace

int PaceProtocolInfo::getCipherAlgorithm() const
{
    return suiteAlgorithmsOf(oid).cipher;
}

int PaceProtocolInfo::getMacAlgorithm() const
{
    return suiteAlgorithmsOf(oid).mac;
}

int PaceProtocolInfo::getKeyLength() const
{
    return suiteAlgorithmsOf(oid).keyLength;
}

int PaceProtocolInfo::getHashAlgorithm() const
{
    const int c = suiteOf(oid);
    // SHA-1 gives 20 bytes, enough for the 16-byte keys of suites 1 and 2; the 24 and 32 bytes of
    // the longer AES keys need SHA-256. An unknown suite falls to SHA-256, in step with the
    // AES-256 fallback of the table.
    return (c == 1 || c == 2) ? crypto::HASH_SHA1 : crypto::HASH_SHA256;
}

int PaceProtocolInfo::getKeyType() const
{
    return suiteOf(oid) == 1 ? crypto::KEY_DES : crypto::KEY_AES;
}

// The content bytes only, without tag and length; empty when oid is not well-formed dotted text.
std::vector<uint8_t> PaceProtocolInfo::getOidBytes() const
{
    return oidContentBytes(oid);
}

core::IntBuffer<uint8_t> PaceProtocolInfo::oidToBytes() const
{
    return core::IntBuffer<uint8_t>(getOidBytes());
}

std::unique_ptr<Mapping> PaceProtocolInfo::createMapping() const
{
    // The qualification is needed: inside the class the plain name finds this member, which takes
    // no argument, and hides the free function.
    return pace::createMapping(*this);
}

std::optional<PaceProtocolInfo> CardSecurityInfos::findPaceInfo(int parameterId) const
{
    // The first match in card order wins and is returned as a copy. When there is none,
    // PaceStack::loadCardAccess falls back to the first PACE info.
    for (const auto& info : paceInfos)
        if (info.parameterId == parameterId) return info;
    return std::nullopt;
}

bool isPaceOid(const std::string& oid)
{
    int m = 0, c = 0;
    return paceArcs(oid, m, c);
}

// Mapping arcs 1 and 2 are generic mapping over DH and ECDH, 3 and 4 integrated mapping over DH
// and ECDH. The four predicates from here on cut these values in two ways: arc 4 is both
// integrated and ECDH.
bool isGenericMappingOid(const std::string& oid)
{
    int m = 0, c = 0;
    return paceArcs(oid, m, c) && (m == 1 || m == 2);
}

bool isIntegratedMappingOid(const std::string& oid)
{
    int m = 0, c = 0;
    return paceArcs(oid, m, c) && (m == 3 || m == 4);
}

bool isDhMappingOid(const std::string& oid)
{
    int m = 0, c = 0;
    return paceArcs(oid, m, c) && (m == 1 || m == 3);
}

bool isEcdhMappingOid(const std::string& oid)
{
    int m = 0, c = 0;
    return paceArcs(oid, m, c) && (m == 2 || m == 4);
}

bool isChipAuthenticationOid(const std::string& oid)
{
    // The length test guards the indexing below and also keeps out the one-arc identifiers of the
    // chip-authentication domain parameters.
    if (oid.size() != kCaPrefix.size() + 3 || oid.compare(0, kCaPrefix.size(), kCaPrefix) != 0) return false;
    const char k = oid[kCaPrefix.size()];
    const char c = oid[kCaPrefix.size() + 2];
    return (k == '1' || k == '2') && oid[kCaPrefix.size() + 1] == '.' && c >= '1' && c <= '4';
}

// Returns 0 for any other identifier, which the collector takes as "not a password info".
int getSecurityInfo12Variant(const std::string& oid)
{
    static const std::string prefix = "0.4.0.127.0.7.2.2.12.";
    if (oid.size() != prefix.size() + 1 || oid.compare(0, prefix.size(), prefix) != 0) return 0;
    const char v = oid.back();
    return (v >= '1' && v <= '4') ? v - '0' : 0;
}

// Encodes dotted text as the content of an object identifier, the reverse of dottedOfContent:
// 0.4.0.127.0.7 becomes 04 00 7F 00 07. Text that is not well formed gives an empty vector.
std::vector<uint8_t> oidContentBytes(const std::string& dotted)
{
    std::vector<unsigned long> arcs;
    std::stringstream ss(dotted);
    std::string part;
    while (std::getline(ss, part, '.')) {
        // Nine digits always fit an unsigned long, even one of 32 bits, so std::stoul cannot
        // throw. The digit test is needed because it would otherwise accept signs and leading
        // spaces.
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return {};
        arcs.push_back(std::stoul(part));
    }
    // The first two arcs share one number, so under 0 and 1 a second arc above 39 would read back
    // as a different identifier.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return {};
    std::vector<uint8_t> out;
    auto put = [&](unsigned long v) {
        // Groups of seven bits are put in front of the last one, and all but the last carry the
        // top bit: 840 becomes 86 48.
        std::vector<uint8_t> b{static_cast<uint8_t>(v & 0x7F)};
        while (v >>= 7) b.insert(b.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
        out.insert(out.end(), b.begin(), b.end());
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return out;
}

// Reads a DER INTEGER as a signed 32-bit value and throws on a wrong tag, a bad length or a value
// that is too wide. Bytes after the INTEGER are not looked at.
int decodeAsnInteger(const std::vector<uint8_t>& encoded)
{
    if (encoded.empty() || encoded[0] != 0x02)
        throw SNACC::InvalidTagException("AsnInt", encoded.empty() ? 0 : encoded[0], __FILE__, __LINE__,
                                         "AsnInt::BDec");
    if (encoded.size() < 2 || encoded[1] == 0x80)
        throw SNACC::SnaccException(__FILE__, __LINE__, "decodeAsnInteger", "indefinite length on primitive",
                                    DECODE_ERROR);
    size_t length = encoded[1];
    size_t header = 2;
    if (length > 0x80) {
        const size_t count = length & 0x7F;
        // Two length bytes are the most accepted, and they must be present before the loop reads
        // them.
        if (count > 2 || encoded.size() < 2 + count)
            throw SNACC::SnaccException(__FILE__, __LINE__, "decodeAsnInteger", "length error", DECODE_ERROR);
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | encoded[2 + i];
        header = 2 + count;
    }
    if (length == 0 || encoded.size() < header + length)
        throw SNACC::SnaccException(__FILE__, __LINE__, "decodeAsnInteger", "length error", DECODE_ERROR);
    // In minimal encoding a fifth byte means the value is outside the range of int: 2147483648 is
    // 00 80 00 00 00.
    if (length > 4)
        throw SNACC::SnaccException(__FILE__, __LINE__, "decodeAsnInteger", "integer is too big for conversion to type",
                                    INTEGER_ERROR);
    // Starting from all ones extends the sign of a negative number: FF gives 0xFFFFFFFF, so -1,
    // while 00 80 starts from zero and gives 128. The unsigned type keeps the left shifts well
    // defined.
    uint32_t value = (encoded[header] & 0x80) ? 0xFFFFFFFFu : 0u;
    for (size_t i = 0; i < length; ++i) value = (value << 8) | encoded[header + i];
    return static_cast<int>(value);
}

CardSecurityInfos parseSecurityInfos(std::vector<uint8_t> bytes)
{
    scframework::tr031xx::SecurityInfos infos;
    try {
        decodeAs(bytes, infos);
    } catch (...) {
        // An undecodable set looks like a card without PACE: paceInfos is empty and
        // PaceStack::loadCardAccess returns with no candidates. Exceptions from the collector,
        // further down, are deliberately outside this guard.
        return CardSecurityInfos();
    }
    SecurityInfoCollector collector;
    // The outer decoding knows only the general form of an element, so each is encoded again for
    // the collector to decode as its specific type.
    for (auto it = infos.begin(); it != infos.end(); ++it) collector.add(dotted(it->protocol), encodeType(*it));
    return collector.finish();
}

// Ids 0 to 2 are DH groups and 8 to 18 curves; any other id gives null, including a negative int,
// which turns into a large unsigned number. The caller owns the object.
std::unique_ptr<crypto::DomainParameter> getStandardizedDomainParameters(unsigned int id)
{
    switch (id) {
        case 0:
            return std::make_unique<crypto::DHParameter>(crypto::dh1024_160());
        case 1:
            return std::make_unique<crypto::DHParameter>(crypto::dh2048_224());
        case 2:
            return std::make_unique<crypto::DHParameter>(crypto::dh2048_256());
        default:
            break;
    }
    static const char* const kCurves[] = {"prime192v1",      "brainpoolP192r1", "secp224r1",       "brainpoolP224r1",
                                          "prime256v1",      "brainpoolP256r1", "brainpoolP320r1", "secp384r1",
                                          "brainpoolP384r1", "brainpoolP512r1", "secp521r1"};
    if (id < 8 || id > 18) return nullptr;
    // The position in the table is the id less 8, so its order must not change: 12 gives
    // prime256v1 and 13 brainpoolP256r1.
    const std::optional<crypto::NamedCurve> curve = crypto::findNamedCurve(kCurves[id - 8]);
    if (!curve) return nullptr;
    return std::make_unique<crypto::ECParameter>(static_cast<const crypto::ECParameter&>(*curve));
}

crypto::BigInteger bigIntegerFromBytes(std::vector<uint8_t> bytes)
{
    return crypto::BigInteger::fromBytes(bytes.data(), bytes.size(), false);
}

}  // namespace scframework::pace
