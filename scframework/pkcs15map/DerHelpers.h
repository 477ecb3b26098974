// Small conversions shared by every PKCS#15 converter: DER of generated objects, directory splitting,
// object identifiers, times, integers and octets, key usage and access bits, algorithm references.
#pragma once

#include <asn-incl.h>

#include <bitset>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/cryptographicinformationframework.h"

namespace scframework::pkcs15map {

using Bytes = std::vector<std::uint8_t>;
/// Card algorithm reference (CIAInfo, taken as unsigned) to data-model mechanism id (0xFFFFFFFF for an
/// algorithm the data model does not know).
using MechanismMap = std::map<std::uint32_t, std::uint32_t>;

/// The DER encoding of a generated object (outer tag, length, content). Runtime exceptions pass.
Bytes encodeDer(const SNACC::AsnType& object);
/// A new vector holding the same bytes.
std::unique_ptr<Bytes> cloneBytes(const Bytes& bytes);

/// DER of the OBJECT IDENTIFIER written as dotted text; malformed text raises the runtime's exception.
Bytes oidTextToDer(const std::string& text);
/// Dotted text of a DER OBJECT IDENTIFIER (bytes after the element are ignored); empty on any failure.
std::string oidDerToText(const Bytes& der);
/// The bytes after the first two; fewer than two bytes raise std::length_error.
Bytes stripTwoByteHeader(const Bytes& bytes);

/// The characters of a GeneralizedTime as bytes; empty for null or empty.
Bytes asnStringBytes(const SNACC::GeneralizedTime* time);
/// Decodes GeneralizedTime text into `time`. False for a null target, empty text, or text that is not
/// a GeneralizedTime (the digits of the date and time are checked one by one); `time` is then unchanged.
bool bytesToGeneralizedTime(Bytes text, SNACC::GeneralizedTime* time);
/// Calendar fields of a GeneralizedTime of at least 15 characters whose first 14 are digits of a valid
/// date and time; false (out untouched) otherwise.
bool generalizedTimeToTm(SNACC::GeneralizedTime time, std::tm& out);

void octsToBytes(const SNACC::AsnOcts& octs, Bytes& out);
/// A non-empty vector becomes the octets; an empty one leaves them unchanged.
void bytesToOcts(const Bytes& bytes, SNACC::AsnOcts& out);
/// Big-endian value of the octets; only the last four count; 0 for none.
void octsToInt(const SNACC::AsnOcts& octs, std::int32_t& out);
/// Minimal big-endian octets of the value; 0 leaves the octets unchanged.
void intToOcts(std::uint32_t value, SNACC::AsnOcts& out);
/// Exactly two octets, high byte first.
void shortToOcts(std::uint16_t value, SNACC::AsnOcts& out);
/// The octets as upper-case hex read in base 16, capped at 2147483647; 0 for none.
int octsHexToInt(const SNACC::AsnOcts& octs);

using KeyOperationBits = std::bitset<14>;
using KeyPropertyBits = std::bitset<5>;
/// Ten named bits: bit i set when operation i is set (i = 0..9).
void keyUsageToBits(const KeyOperationBits& operations, iso7816_15::KeyUsageFlags& out);
/// ORs 1 << i into `word` for every named bit i (0..9) inside the string that is set.
void keyUsageFromBits(const iso7816_15::KeyUsageFlags& flags, std::uint32_t& word);
/// Five bits; data-model properties 1 and 2 trade places with the card's bits 2 and 1.
void keyAccessToBits(const KeyPropertyBits& properties, iso7816_15::KeyAccessFlags& out);
/// The data-model properties of the card's access bits (the inverse of keyAccessToBits).
KeyPropertyBits keyAccessFromBits(const iso7816_15::KeyAccessFlags& flags);

/// Appends one reference per mechanism that the inverted map knows (highest reference wins).
void mechanismsToAlgReferences(const std::vector<std::uint32_t>& mechanisms, const MechanismMap& map,
                               iso7816_15::CommonKeyAttributesSeqOf& out);
/// Appends the mechanism of every reference the map knows; a reference over four octets raises.
void algReferencesToMechanisms(const iso7816_15::CommonKeyAttributesSeqOf& references, const MechanismMap& map,
                               std::vector<std::uint32_t>& out);
/// Data-model mechanism id of a CIAInfo algorithm number, -1 for an unknown one.
std::int64_t toMechanismId(std::uint32_t algorithm);

/// Sets the key info to its paramsAndOps alternative holding the curve OID given in DER.
void setEcKeyInfoCurve(const Bytes& curveOidDer, iso7816_15::KeyInfoECPublicKey& out);

/// The DER elements of a directory file's content, each with exactly its own bytes, in file order.
/// Filler 00/FF is skipped; splitting stops at fewer than 3 remaining bytes or at the first element
/// that cannot be read. A file that ends with the copy of a rewrite (KeptDirectoryEntries) ends at its
/// first filler byte instead, and a rewrite cut short is read with the entries it hid. Never raises.
std::vector<Bytes> splitDerObjects(const Bytes& content);
/// The same, and in `end` the offset at which splitting stopped (the content's size when it reached the end).
std::vector<Bytes> splitDerObjects(const Bytes& content, std::size_t& end);
/// A directory rewrite that cannot change the file in one command keeps a copy of the entries it hides at the
/// file's end, behind the end marker: a guard (01 FF, which no reader takes for an entry or for padding, so that a
/// copy written in part is never read as entries), the entries, then the change's start (2 bytes), their length
/// (2 bytes) and the mark A5 5A. A rewrite cut short leaves the end marker at that start with bytes that are not
/// padding after it; splitDerObjects then reads the hidden entries from the copy.
struct KeptDirectoryEntries
{
    std::size_t start = 0;  // where the change began: the entries before it are the file's own
    std::size_t at = 0;     // where the copy lies in the file (its guard just before)
    Bytes entries;
};
inline constexpr unsigned char kKeptEntriesMark[2] = {0xA5, 0x5A};
inline constexpr unsigned char kKeptEntriesGuard[2] = {0x01, 0xFF};
inline constexpr std::size_t kKeptEntriesTrailer = 6;
/// The copy a rewrite left at the file's end, when the file ends with one.
bool keptDirectoryEntries(const Bytes& content, KeptDirectoryEntries& out);

/// True when the content splits into whole DER elements up to its end (filler 00/FF aside; up to its end
/// marker in a file that ends with a rewrite's copy): a directory file as the card wrote it, not an answer cut
/// short or garbled.
bool derObjectsWhole(const Bytes& content);

/// Throws the runtime's decoding exception unless `bytes` begin with one complete, well-formed element.
void requireElement(const Bytes& bytes);

/// Decodes one generated object from the front of `bytes`; runtime exceptions pass. The element's
/// lengths are checked first: the runtime allocates what a length claims before it reads the octets.
template <class T>
void decodeDer(const Bytes& bytes, T& out)
{
    requireElement(bytes);
    SNACC::AsnBuf buf(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    SNACC::AsnLen used = 0;
    out.BDec(buf, used);
}

/// The value of an INTEGER of at most `maxOctets` content octets, read as signed; a longer one raises
/// the runtime's "integer is too big for conversion to type".
std::int64_t integerValue(const SNACC::AsnInt& value, std::size_t maxOctets);
/// Replaces an INTEGER's content octets (two's complement, as given). The runtime's own setter frees
/// the previous octets twice when the integer already holds a value, so a fresh integer is assigned.
void setIntegerContent(SNACC::AsnInt& out, const Bytes& content);
/// True when named bit `bit` lies inside the string and is set.
bool bitSet(const SNACC::AsnBits& bits, std::size_t bit);

}  // namespace scframework::pkcs15map
