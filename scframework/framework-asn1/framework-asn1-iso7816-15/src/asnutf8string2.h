// The module's label string: a UTF8String whose decoder reads invalid UTF-8 as ISO 8859-1.
#pragma once

#include <asn-incl.h>

#include <string>

namespace scframework::iso7816_15 {

/// UTF8String with a lenient content decoder. Cards write labels in UTF-8 or, now and then, in
/// ISO 8859-1; the strict runtime decoder would make the whole enclosing object undecodable.
/// Encoding is the runtime's (UTF-8). Construction from a byte string stays strict.
class UTF8String2 : public SNACC::UTF8String
{
public:
    UTF8String2() = default;
    UTF8String2(const char* str) : SNACC::UTF8String(str) {}
    UTF8String2(const std::string& str) : SNACC::UTF8String(str) {}
    UTF8String2(const std::wstring& wstr) : SNACC::UTF8String(wstr) {}

    UTF8String2& operator=(const char* str)
    {
        set(str);
        return *this;
    }
    UTF8String2& operator=(const std::string& str)
    {
        set(str.c_str());
        return *this;
    }
    UTF8String2& operator=(const std::wstring& wstr)
    {
        assign(wstr);
        return *this;
    }

    SNACC::AsnType* Clone() const override { return new UTF8String2(*this); }
    const char* typeName() const override { return "UTF8String2"; }

    void BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                     SNACC::AsnLen& bytesDecoded) override;

    /// Converts text octets: UTF-8 when valid, otherwise ISO 8859-1 (each octet one character).
    /// A zero octet ends the text.
    static std::wstring decodeLenient(const std::string& octets);
};

}  // namespace scframework::iso7816_15
