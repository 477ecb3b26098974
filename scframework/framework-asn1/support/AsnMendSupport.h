// Helpers that the mended generated ASN.1 classes call in place of defective generated code.
#pragma once

#include <asn-incl.h>

#include <cstddef>
#include <string>
#include <type_traits>

namespace scframework::asn1::mend {

/// Stands for the tag of an element that lies past the definite length of the SEQUENCE being
/// decoded; no decoded tag has this value (its continuation octets would overflow).
inline constexpr SNACC::AsnTag kNoTagPastLength = 0xFFFFFFFFu;

/// Upper bound on the unknown elements one extensible type keeps: decoded data is untrusted.
inline constexpr std::size_t kMaxExtensionElements = 1024;

/// Reads the elements after the known components of an extensible SEQUENCE into `extension`, each
/// kept whole (tag, length, content), until the definite length `elmtLen` is used up or an
/// end-of-contents closes an indefinite length. The buffer stands at the first unknown element;
/// `seqBytesDecoded` counts the content octets of the SEQUENCE decoded so far and grows by every
/// octet read here, end-of-contents included. Throws SnaccException 6005 "Length discrepancy on
/// sequence" when an element runs past a definite length.
void decodeExtensionTail(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, SNACC::AsnLen& seqBytesDecoded,
                         SNACC::AsnExtension& extension);

/// Keeps the element of no known alternative of an extensible CHOICE whole in `extension`. Its tag
/// and length have been read (and counted by the caller); the buffer stands at its content.
/// `bytesDecoded` grows by the content octets only (end-of-contents included).
void keepUnknownElement(const SNACC::AsnBuf& b, SNACC::AsnTag tag, SNACC::AsnLen elmtLen, SNACC::AsnLen& bytesDecoded,
                        SNACC::AsnExtension& extension);

/// Fills entries of the runtime's tables of ANY DEFINED BY types; returns the number it added.
using AnyTableFiller = int (*)();

/// Notes a filler of the ANY tables (once, however often it is given). Nothing is registered now:
/// the fillers run at the first ensureAnyTables, so that loading a library that links the modules
/// costs no table building. Returns 0, for use in a namespace-scope initialiser.
int addAnyTableFiller(AnyTableFiller filler) noexcept;

/// Runs, in the order they were noted, every filler that has not run yet, so that the tables hold
/// every entry of the modules in the process before a type is looked up in them. The mended code
/// calls it before each SetTypeByOid and SetTypeByInt; after the first call it costs one load.
void ensureAnyTables();

/// Deepest nesting of ANY DEFINED BY values that selected types decode within each other.
inline constexpr int kMaxAnyNesting = 16;

/// Counts, per thread, the decoders of ANY DEFINED BY components that are running; the constructor
/// throws SnaccException 6005 "ANY DEFINED BY values nested too deeply" beyond kMaxAnyNesting.
class AnyNestingGuard
{
public:
    AnyNestingGuard();
    ~AnyNestingGuard();
    AnyNestingGuard(const AnyNestingGuard&) = delete;
    AnyNestingGuard& operator=(const AnyNestingGuard&) = delete;
};

/// Throws SnaccException 6005 "elmtLen requests for too much data" when a definite length is
/// larger than what is left in the buffer: the runtime's content decoders allocate the length
/// they are given before they read, so a forged length would ask for gigabytes.
void checkLength(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen);

/// Throws SnaccException 6005 "BIT STRING without octets has unused bits" for a primitive BIT
/// STRING of the one octet 0x01..0x07: the runtime takes it for a negative number of bits and then
/// reads and writes far past its buffer.
void checkBitsContent(const SNACC::AsnBuf& b, SNACC::AsnTag tag, SNACC::AsnLen elmtLen);

/// Content of a constructed BIT STRING (its tag and length read): the segments, primitive or
/// constructed again (nested at most 8 deep), gathered into `bits`; only the last segment may have
/// unused bits. Errors are SnaccException 6005 or InvalidTagException.
void decodeConstructedBits(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, SNACC::AsnBits& bits);

/// Content of a constructed OCTET STRING or character string (its tag and length read): the OCTET
/// STRING segments, primitive or constructed again (nested at most 8 deep), joined. Every length is
/// checked before it is read, and nothing is left allocated when the data is bad.
std::string gatherConstructedOctets(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen);

/// Decodes a component's content with `decodeContent`, after checking `elmtLen` as checkLength does
/// (and a BIT STRING's first octet as checkBitsContent does), and adds to `bytesDecoded` the octets
/// taken from the buffer, whatever the decoder itself counted.
template <typename T, typename F>
void decodeCounted(const SNACC::AsnBuf& b, const T* component, SNACC::AsnTag tag, SNACC::AsnLen elmtLen,
                   SNACC::AsnLen& bytesDecoded, F&& decodeContent)
{
    checkLength(b, elmtLen);
    const unsigned long before = b.length();
    if constexpr (std::is_base_of_v<SNACC::AsnBits, T>) {
        checkBitsContent(b, tag, elmtLen);
        // The runtime does not free the bits of an earlier decoding into the same object.
        const_cast<T*>(component)->clear();
        if (((tag >> 24) & 0x20) != 0) {
            // The runtime reads every constructed BIT STRING as empty.
            decodeConstructedBits(b, elmtLen, *const_cast<T*>(component));
            bytesDecoded += before - b.length();
            return;
        }
    }
    if constexpr (std::is_base_of_v<SNACC::AsnString, T> || std::is_base_of_v<SNACC::WideAsnString, T> ||
                  std::is_base_of_v<SNACC::AsnOcts, T>) {
        if (((tag >> 24) & 0x20) != 0) {
            // The runtime's joining of constructed strings leaks its buffers when the data is bad:
            // the segments are joined here and the value decoded from them in primitive form.
            const std::string joined = gatherConstructedOctets(b, elmtLen);
            SNACC::AsnBuf copy(joined.data(), joined.size());
            SNACC::AsnLen ignored = 0;
            const SNACC::AsnTag primitive = tag & ~(static_cast<SNACC::AsnTag>(0x20) << 24);
            const_cast<T*>(component)->BDecContent(copy, primitive, joined.size(), ignored);
            bytesDecoded += before - b.length();
            return;
        }
    }
    SNACC::AsnLen ignored = 0;
    decodeContent(ignored);
    bytesDecoded += before - b.length();
}

/// BDec of a named-bit BIT STRING class: tag, length, the checks of decodeCounted, content.
void decodeNamedBits(SNACC::AsnBits& bits, const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded);

/// Content octets of a named-bit BIT STRING in DER: trailing zero bits dropped, then the count of
/// unused bits in front; no bits at all give the one octet 00.
SNACC::AsnLen encodeNamedBitsContent(const SNACC::AsnBits& bits, SNACC::AsnBuf& b);

/// Throws SnaccException 6005 "elmtLen requests for too much data" when the element that starts
/// at the read position claims a definite length beyond what is left; the position is unchanged.
void checkNextElement(const SNACC::AsnBuf& b);

/// Walks the element that starts at the read position through every nested element (into
/// indefinite lengths, and into definite ones inside them) and returns its whole length: tag,
/// length, content and end-of-contents octets. Throws SnaccException 6005 "elmtLen requests for
/// too much data" when a length runs past the element that holds it or past the octets left, and
/// "Bad end-of-contents in ANY value" for a broken end-of-contents or an indefinite primitive. The
/// read position is unchanged.
SNACC::AsnLen anyElementLength(const SNACC::AsnBuf& b);

/// Decodes an ANY value, or an unknown element, at the read position into `any`. The runtime reads
/// a value of no registered type by allocating each length it meets before it checks what is left
/// (a few octets asked for gigabytes), and stops an indefinite value at the first end-of-contents
/// of a nested one; such a value is walked and taken whole here. A registered type decodes with its
/// own (mended) decoder after the same walk. `bytesDecoded` grows by the octets taken.
void decodeAny(SNACC::AsnAny& any, const SNACC::AsnBuf& b, SNACC::AsnLen& bytesDecoded);

/// BDecContent of a SEQUENCE OF or SET OF: the list is emptied first (a decoding replaces the
/// value), each element's length is checked before the runtime's element decoder allocates it,
/// and a definite length must be used up exactly ("Length discrepancy on list", 6005).
template <typename L>
void decodeList(L& list, const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, SNACC::AsnLen& bytesDecoded)
{
    FUNC("decodeList");
    checkLength(b, elmtLen);
    list.clear();
    SNACC::AsnLen local = 0;
    while (elmtLen == INDEFINITE_LEN || local < elmtLen) {
        if (elmtLen == INDEFINITE_LEN && b.PeekByte() == 0) {
            SNACC::BDecEoc(b, local);
            break;
        }
        if constexpr (std::is_base_of_v<SNACC::AsnAny, typename L::value_type>) {
            decodeAny(*list.append(), b, local);
        } else {
            checkNextElement(b);
            list.append()->BDec(b, local);
        }
    }
    if (elmtLen != INDEFINITE_LEN && local != elmtLen) throw EXCEPT("Length discrepancy on list", DECODE_ERROR);
    bytesDecoded += local;
}

}  // namespace scframework::asn1::mend
