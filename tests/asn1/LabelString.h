// A hand-written string type standing in the generated code for what a declaration stub names.
#pragma once

#include <asn-incl.h>

namespace mendcases {

/// The runtime's UTF8String under a type name of its own.
class Label : public SNACC::UTF8String
{
public:
    Label() = default;
    SNACC::AsnType* Clone() const override { return new Label(*this); }
    const char* typeName() const override { return "Label"; }
};

}  // namespace mendcases
