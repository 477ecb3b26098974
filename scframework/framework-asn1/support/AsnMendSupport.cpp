// Helpers that the mended generated ASN.1 classes call in place of defective generated code.
#include "scframework/framework-asn1/support/AsnMendSupport.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace scframework::asn1::mend {

namespace {

// The runtime keeps the registered ANY types (prototype objects whose code lives in the library that
// registered them) in process-wide tables, and frees them from an exit handler of its own. When our library
// is unloaded before the process ends, that handler would call into unmapped code; so the tables are emptied
// while our code is still there. The runtime's handler then finds them empty, and a library loaded again
// registers its types afresh.
struct AnyRegistrationRelease
{
    AnyRegistrationRelease() = default;
    AnyRegistrationRelease(const AnyRegistrationRelease&) = delete;
    AnyRegistrationRelease& operator=(const AnyRegistrationRelease&) = delete;
    ~AnyRegistrationRelease() { SNACC::AsnAny::AsnAnyDestroyHashTbls(); }
};
const AnyRegistrationRelease g_anyRegistrationRelease;

// The noted fillers of the ANY tables. Constant-initialised: noting one during static initialisation
// allocates nothing and needs no other static object.
constexpr std::size_t kMaxAnyTableFillers = 8;
std::mutex g_fillerMutex;
AnyTableFiller g_fillers[kMaxAnyTableFillers] = {};
std::size_t g_fillerCount = 0;
std::size_t g_fillersRun = 0;
std::atomic<bool> g_anyTablesCurrent{true};

}  // namespace

int addAnyTableFiller(AnyTableFiller filler) noexcept
{
    bool runNow = false;
    {
        const std::lock_guard<std::mutex> lock(g_fillerMutex);
        for (std::size_t i = 0; i < g_fillerCount; ++i)
            if (g_fillers[i] == filler) return 0;
        if (g_fillerCount < kMaxAnyTableFillers) {
            g_fillers[g_fillerCount++] = filler;
            g_anyTablesCurrent.store(false, std::memory_order_release);
        } else {
            runNow = true;
        }
    }
    // More modules than slots: this one fills its entries at once, during static initialisation.
    if (runNow) filler();
    return 0;
}

void ensureAnyTables()
{
    if (g_anyTablesCurrent.load(std::memory_order_acquire)) return;
    const std::lock_guard<std::mutex> lock(g_fillerMutex);
    // A filler that throws (out of memory) has not counted as run and is tried again next time.
    while (g_fillersRun < g_fillerCount) {
        g_fillers[g_fillersRun]();
        ++g_fillersRun;
    }
    g_anyTablesCurrent.store(true, std::memory_order_release);
}

using namespace SNACC;

namespace {

// Identifier octets of a tag as the runtime holds it: first octet in the top byte.
std::size_t tagOctets(AsnTag tag, unsigned char out[4])
{
    std::size_t n = 0;
    out[n++] = static_cast<unsigned char>(tag >> 24);
    if ((out[0] & 0x1F) == 0x1F) {
        for (int shift = 16; shift >= 0 && n < 4; shift -= 8) {
            out[n] = static_cast<unsigned char>(tag >> shift);
            if ((out[n++] & 0x80) == 0) break;
        }
    }
    return n;
}

}  // namespace

namespace {
thread_local int t_anyNesting = 0;
}  // namespace

void checkLength(const AsnBuf& b, AsnLen elmtLen)
{
    FUNC("checkLength");
    if (elmtLen != INDEFINITE_LEN && elmtLen > b.length())
        throw EXCEPT("elmtLen requests for too much data", DECODE_ERROR);
}

void checkBitsContent(const AsnBuf& b, AsnTag tag, AsnLen elmtLen)
{
    FUNC("checkBitsContent");
    const bool constructed = ((tag >> 24) & 0x20) != 0;
    if (!constructed && elmtLen == 1 && b.length() >= 1 && b.PeekByte() != 0)
        throw EXCEPT("BIT STRING without octets has unused bits", DECODE_ERROR);
}

namespace {

// True when the segments of a constructed string that began with `start` octets left are all read: its
// end-of-contents octets (taken) in the indefinite form, its definite length used up otherwise.
bool segmentsEnd(const AsnBuf& b, AsnLen elmtLen, unsigned long start, const char* discrepancy, const char* caller)
{
    FUNC(caller);
    if (elmtLen == INDEFINITE_LEN) {
        if (b.PeekByte() != 0) return false;
        AsnLen eoc = 0;
        BDecEoc(b, eoc);
        return true;
    }
    if (start - b.length() < elmtLen) return false;
    if (start - b.length() != elmtLen) throw EXCEPT(discrepancy, DECODE_ERROR);
    return true;
}

struct BitSegments
{
    std::string octets;
    int unused = 0;
    bool closed = false;  // a segment with unused bits was read: nothing may follow
};

void gatherBits(const AsnBuf& b, AsnLen elmtLen, int depth, BitSegments& out)
{
    FUNC("decodeConstructedBits");
    if (depth > 8) throw EXCEPT("BIT STRING segments nested too deeply", DECODE_ERROR);
    const unsigned long start = b.length();
    for (;;) {
        if (segmentsEnd(b, elmtLen, start, "Length discrepancy on BIT STRING", _func)) return;
        AsnLen n = 0;
        const AsnTag tag = BDecTag(b, n);
        const AsnLen len = BDecLen(b, n);
        checkLength(b, len);
        if (tag == MAKE_TAG_ID(UNIV, CONS, BITSTRING_TAG_CODE)) {
            gatherBits(b, len, depth + 1, out);
            continue;
        }
        if (tag != MAKE_TAG_ID(UNIV, PRIM, BITSTRING_TAG_CODE)) throw InvalidTagException("AsnBits", tag, STACK_ENTRY);
        if (len == 0 || len == INDEFINITE_LEN)
            throw EXCEPT("BIT STRING segment without unused-bits octet", DECODE_ERROR);
        if (out.closed) throw EXCEPT("BIT STRING segment after one with unused bits", DECODE_ERROR);
        const int unused = static_cast<unsigned char>(b.GetByte());
        if (unused > 7 || (unused != 0 && len == 1))
            throw EXCEPT("BIT STRING segment with bad unused bits", DECODE_ERROR);
        std::string data;
        if (len > 1) b.GetSeg(data, static_cast<long>(len - 1));
        out.octets += data;
        out.unused = unused;
        out.closed = unused != 0;
    }
}

}  // namespace

namespace {

void gatherOctets(const AsnBuf& b, AsnLen elmtLen, int depth, std::string& out)
{
    FUNC("gatherConstructedOctets");
    if (depth > 8) throw EXCEPT("string segments nested too deeply", DECODE_ERROR);
    const unsigned long start = b.length();
    for (;;) {
        if (segmentsEnd(b, elmtLen, start, "Length discrepancy on string", _func)) return;
        AsnLen n = 0;
        const AsnTag tag = BDecTag(b, n);
        const AsnLen len = BDecLen(b, n);
        checkLength(b, len);
        if (tag == MAKE_TAG_ID(UNIV, CONS, OCTETSTRING_TAG_CODE)) {
            gatherOctets(b, len, depth + 1, out);
            continue;
        }
        if (tag != MAKE_TAG_ID(UNIV, PRIM, OCTETSTRING_TAG_CODE) || len == INDEFINITE_LEN)
            throw InvalidTagException("AsnOcts", tag, STACK_ENTRY);
        std::string seg;
        if (len > 0) b.GetSeg(seg, static_cast<long>(len));
        if (seg.size() != len) throw EXCEPT("elmtLen requests for too much data", DECODE_ERROR);
        out += seg;
    }
}

}  // namespace

std::string gatherConstructedOctets(const AsnBuf& b, AsnLen elmtLen)
{
    std::string out;
    gatherOctets(b, elmtLen, 0, out);
    return out;
}

void decodeConstructedBits(const AsnBuf& b, AsnLen elmtLen, AsnBits& bits)
{
    BitSegments seg;
    gatherBits(b, elmtLen, 0, seg);
    bits.Set(reinterpret_cast<const unsigned char*>(seg.octets.data()), seg.octets.size() * 8 - seg.unused);
}

void decodeNamedBits(AsnBits& bits, const AsnBuf& b, AsnLen& bytesDecoded)
{
    FUNC("decodeNamedBits");
    const AsnTag tag = BDecTag(b, bytesDecoded);
    if (tag != MAKE_TAG_ID(UNIV, PRIM, BITSTRING_TAG_CODE) && tag != MAKE_TAG_ID(UNIV, CONS, BITSTRING_TAG_CODE))
        throw InvalidTagException(bits.typeName(), tag, STACK_ENTRY);
    const AsnLen elmtLen = BDecLen(b, bytesDecoded);
    decodeCounted(b, &bits, tag, elmtLen, bytesDecoded,
                  [&](AsnLen& n) { bits.AsnBits::BDecContent(b, tag, elmtLen, n); });
}

AnyNestingGuard::AnyNestingGuard()
{
    FUNC("AnyNestingGuard");
    if (t_anyNesting >= kMaxAnyNesting) throw EXCEPT("ANY DEFINED BY values nested too deeply", DECODE_ERROR);
    ++t_anyNesting;
}

AnyNestingGuard::~AnyNestingGuard()
{
    --t_anyNesting;
}

void decodeExtensionTail(const AsnBuf& b, AsnLen elmtLen, AsnLen& seqBytesDecoded, AsnExtension& extension)
{
    FUNC("decodeExtensionTail");
    std::size_t kept = 0;
    for (;;) {
        if (elmtLen == INDEFINITE_LEN) {
            if (b.PeekByte() == 0) {
                BDecEoc(b, seqBytesDecoded);
                return;
            }
        } else if (seqBytesDecoded >= elmtLen) {
            break;
        }
        if (++kept > kMaxExtensionElements) throw EXCEPT("Too many unknown elements", DECODE_ERROR);
        AsnAny element;
        decodeAny(element, b, seqBytesDecoded);
        extension.extList.push_back(element);
    }
    if (seqBytesDecoded != elmtLen) throw EXCEPT("Length discrepancy on sequence", DECODE_ERROR);
}

void keepUnknownElement(const AsnBuf& b, AsnTag tag, AsnLen elmtLen, AsnLen& bytesDecoded, AsnExtension& extension)
{
    FUNC("keepUnknownElement");
    unsigned char id[4];
    const std::size_t idLen = tagOctets(tag, id);
    AsnAny element;
    if (elmtLen == INDEFINITE_LEN) {
        // The identifier and the one length octet 80 were read in exactly this form: give them back
        // and take the element whole, so that it is counted once.
        b.UnGetBytes(static_cast<long>(idLen + 1));
        AsnLen used = 0;
        decodeAny(element, b, used);
        bytesDecoded += used - (idLen + 1);
    } else {
        // A definite length may have been written in a longer form than needed; rebuild the element
        // in DER form around its content.
        if (elmtLen > b.length()) throw EXCEPT("elmtLen requests for too much data", DECODE_ERROR);
        std::string whole(reinterpret_cast<const char*>(id), idLen);
        if (elmtLen < 0x80) {
            whole.push_back(static_cast<char>(elmtLen));
        } else {
            unsigned char len[sizeof(AsnLen)];
            std::size_t n = 0;
            for (AsnLen v = elmtLen; v != 0; v >>= 8) len[n++] = static_cast<unsigned char>(v);
            whole.push_back(static_cast<char>(0x80 | n));
            while (n > 0) whole.push_back(static_cast<char>(len[--n]));
        }
        std::string content;
        b.GetSeg(content, static_cast<long>(elmtLen));
        if (content.size() != elmtLen) throw EXCEPT("elmtLen requests for too much data", DECODE_ERROR);
        bytesDecoded += elmtLen;
        whole += content;
        AsnBuf copy(whole.data(), whole.size());
        AsnLen used = 0;
        element.BDec(copy, used);
    }
    extension.extList.push_back(element);
}

AsnLen encodeNamedBitsContent(const AsnBits& bits, AsnBuf& b)
{
    std::size_t used = bits.BitLen();
    while (used > 0 && !bits.GetBit(used - 1)) --used;
    const std::size_t octets = (used + 7) / 8;
    std::vector<unsigned char> out(octets + 1, 0);
    for (std::size_t i = 0; i < used; ++i) {
        if (bits.GetBit(i)) out[1 + i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
    }
    out[0] = static_cast<unsigned char>(octets * 8 - used);
    b.PutSegRvs(reinterpret_cast<const char*>(out.data()), out.size());
    return static_cast<AsnLen>(out.size());
}

void checkNextElement(const AsnBuf& b)
{
    FUNC("checkNextElement");
    const AsnBufLoc at = b.GetReadLoc();
    AsnLen n = 0;
    BDecTag(b, n);
    const AsnLen len = BDecLen(b, n);
    const bool tooLong = len != INDEFINITE_LEN && len > b.length();
    b.SetReadLoc(at);
    if (tooLong) throw EXCEPT("elmtLen requests for too much data", DECODE_ERROR);
}

namespace {

// Restores the read position however the walk ends.
class ReadLocRestore
{
public:
    explicit ReadLocRestore(const AsnBuf& b) : m_b(b), m_at(b.GetReadLoc()) {}
    ~ReadLocRestore() { m_b.SetReadLoc(m_at); }
    ReadLocRestore(const ReadLocRestore&) = delete;
    ReadLocRestore& operator=(const ReadLocRestore&) = delete;

private:
    const AsnBuf& m_b;
    AsnBufLoc m_at;
};

void skipContent(const AsnBuf& b, AsnLen len)
{
    char scratch[256];
    while (len > 0) {
        const AsnLen n = len < sizeof(scratch) ? len : sizeof(scratch);
        b.GetSeg(scratch, static_cast<long>(n));
        len -= n;
    }
}

}  // namespace

AsnLen anyElementLength(const AsnBuf& b)
{
    FUNC("anyElementLength");
    const ReadLocRestore restore(b);
    const unsigned long start = b.length();
    // One entry per open constructed element: the octets left in the buffer where it must end (a
    // definite length) or where its holder ends at the latest (an indefinite length).
    struct Open
    {
        unsigned long endsAt;
        bool indefinite;
    };
    std::vector<Open> open;
    const auto element = [&](unsigned long holderEnd, bool outermost) {
        AsnLen n = 0;
        const AsnTag tag = BDecTag(b, n);
        const AsnLen len = BDecLen(b, n);
        const unsigned long left = b.length();
        if (left < holderEnd) throw EXCEPT("elmtLen requests for too much data", DECODE_ERROR);
        const bool constructed = ((tag >> 24) & 0x20) != 0;
        if (len == INDEFINITE_LEN) {
            if (!constructed) throw EXCEPT("Bad end-of-contents in ANY value", DECODE_ERROR);
            open.push_back({holderEnd, true});
            return;
        }
        if (len > left - holderEnd) throw EXCEPT("elmtLen requests for too much data", DECODE_ERROR);
        // An outermost element of definite length is taken whole without looking inside.
        if (outermost) {
            skipContent(b, len);
            return;
        }
        if (constructed)
            open.push_back({left - static_cast<unsigned long>(len), false});
        else
            skipContent(b, len);
    };

    element(0, true);
    while (!open.empty()) {
        const Open top = open.back();
        const unsigned long left = b.length();
        if (!top.indefinite) {
            if (left == top.endsAt) {
                open.pop_back();
                continue;
            }
        } else if (left >= 2 && b.PeekByte() == 0) {
            b.GetByte();
            if (b.GetByte() != 0) throw EXCEPT("Bad end-of-contents in ANY value", DECODE_ERROR);
            open.pop_back();
            continue;
        }
        if (left <= top.endsAt) throw EXCEPT("elmtLen requests for too much data", DECODE_ERROR);
        element(top.endsAt, false);
    }
    return start - b.length();
}

void decodeAny(AsnAny& any, const AsnBuf& b, AsnLen& bytesDecoded)
{
    const AsnLen whole = anyElementLength(b);
    if (any.ai != nullptr) {
        any.BDec(b, bytesDecoded);
        return;
    }
    std::string octets;
    b.GetSeg(octets, static_cast<long>(whole));
    delete any.value;
    any.value = nullptr;
    delete any.anyBuf;
    any.anyBuf = new AsnBuf(octets.data(), octets.size());
    bytesDecoded += whole;
}

}  // namespace scframework::asn1::mend
