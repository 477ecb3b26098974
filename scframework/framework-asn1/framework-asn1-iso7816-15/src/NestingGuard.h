// Bounds the nesting of recursive types while they decode: card data must not be able to drive
// the recursive decoders into a stack overflow.
#pragma once

#include <asn-incl.h>

namespace scframework::iso7816_15 {

/// Deepest nesting of security conditions (not, and, or) that decodes. Access rules of real cards
/// combine two or three levels at most.
inline constexpr unsigned kMaxSecurityConditionDepth = 16;

/// Counts the decoders of one recursive type that are active on this thread. Constructed at the
/// start of the type's content decoder; throws SnaccException 6005 when the bound is passed.
template <class Tag, unsigned Limit>
class NestingGuard
{
public:
    explicit NestingGuard(const char* typeName)
    {
        if (depth() >= Limit)
            throw SNACC::SnaccException(__FILE__, __LINE__, typeName, "Nesting too deep", DECODE_ERROR);
        ++depth();
    }
    ~NestingGuard() { --depth(); }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

    static unsigned& depth()
    {
        thread_local unsigned value = 0;
        return value;
    }
};

struct SecurityConditionNesting;
using SecurityConditionGuard = NestingGuard<SecurityConditionNesting, kMaxSecurityConditionDepth>;

}  // namespace scframework::iso7816_15
