// The control parameters of CREATE FILE on an IAS-ECC card: the data model's file and directory access conditions
// compiled into compact security attributes (main, alternative and administrator groups) and the FCP templates.
#pragma once

#include <cstdint>

#include "scframework/card/Iso7816Card.h"
#include "scframework/datamodel/FileTree.h"
#include "scframework/ias/KeySecurityAttributes.h"

namespace scframework::ias {

/// Works with the security environments of the service's credentials.
class FileControlParameters
{
public:
    explicit FileControlParameters(const KeySecurityAttributes& environments) : m_environments(environments) {}

    Bytes compileFileAccessConditions(const datamodel::FileAccessConditions& conditions) const;
    Bytes compileDirectoryAccessConditions(const datamodel::DirectoryAccessConditions& conditions) const;

    /// The EF's FCP; false (and `out` unchanged) for a read/update pair the card cannot express, in which case
    /// the file must not be created at all.
    bool buildFileControlParameters(const datamodel::FileAccessConditions& conditions,
                                    const datamodel::ObjectPath& path, uint16_t size, card::ByteVector& out) const;
    /// The DF's FCP; always true.
    bool buildDirectoryControlParameters(const datamodel::DirectoryAccessConditions& conditions,
                                         const datamodel::ObjectPath& path, card::ByteVector& out) const;

private:
    Bytes compile(const datamodel::AccessCondition* bits[2], const uint8_t modeBits[2], size_t count,
                  const datamodel::AccessCondition& deletion, bool ef) const;
    const KeySecurityAttributes& m_environments;
};

}  // namespace scframework::ias
