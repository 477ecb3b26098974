// Registrations of the ANY types of the general-name, selected-attribute, O/R address and
// attribute-certificate modules, and the nesting bound of search criteria.
#pragma once

#include <asn-incl.h>

namespace scframework::asn1 {

/// Registers, once per process, first the entries of the authentication and information
/// frameworks, then the attribute-certificate and revocation-list attributes (entries 11, 16 to
/// 18), the selected attribute types (65 to 125, keyed by OID) and the O/R address extension
/// attributes (42 to 64, keyed by INTEGER); returns the number of entries this library added
/// (the same on every call). Every translation unit that includes a generated header of this
/// library notes it as a filler of the ANY tables; the first look-up in the tables runs it.
int registerX509AnyTypes();

/// Deepest nesting of search criteria (and, or, not) that decodes. Directory guides combine a few
/// levels; the bound keeps hostile data from overflowing the stack of the recursive decoder.
inline constexpr unsigned kMaxCriteriaDepth = 32;

/// Counts the Criteria decoders active on this thread; constructed at the start of the content
/// decoder, it throws SnaccException 6005 "Criteria nested too deeply" past the bound.
class CriteriaNestingGuard
{
public:
    explicit CriteriaNestingGuard(const char* function)
    {
        if (depth() >= kMaxCriteriaDepth)
            throw SNACC::SnaccException(__FILE__, __LINE__, function, "Criteria nested too deeply", DECODE_ERROR);
        ++depth();
    }
    ~CriteriaNestingGuard() { --depth(); }
    CriteriaNestingGuard(const CriteriaNestingGuard&) = delete;
    CriteriaNestingGuard& operator=(const CriteriaNestingGuard&) = delete;

    static unsigned& depth()
    {
        thread_local unsigned value = 0;
        return value;
    }
};

}  // namespace scframework::asn1
