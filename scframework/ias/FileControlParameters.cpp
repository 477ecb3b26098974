// File and directory access conditions to IAS-ECC compact security attributes and FCP templates.
#include "scframework/ias/FileControlParameters.h"

#include <algorithm>
#include <cstdio>

#include "scframework/core/StringUtils.h"

namespace scframework::ias {

using datamodel::AccessCondition;

namespace {

// Turns access conditions for files and directories into compact security attributes and wraps
// them in a file control template. The public compile methods pair each condition with its access
// mode bit and call compile, which sorts them into a main, an alternative and an admin group and
// encodes the groups in that order. The build methods pass the result through block and put a
// hex-formatted header before it. setBit turns a bit into its slot in the builder, so the bit must
// be one listed in modeBits.
void setBit(ACFileBuilder& builder, uint8_t bit, uint8_t condition)
{
    const auto it = std::find(builder.modeBits.begin(), builder.modeBits.end(), bit);
    builder.set(static_cast<size_t>(it - builder.modeBits.begin()), condition);
}

// Writes the same attributes twice, under tag 8C and under tag 9C, each with a single length byte.
// 5 bytes of attributes thus become 2 * (2 + 5) = 14.
Bytes block(const Bytes& attributes)
{
    Bytes out;
    out.push_back(0x8C);
    out.push_back(static_cast<unsigned char>(attributes.size()));
    out.append(attributes.data(), attributes.size());
    out.push_back(0x9C);
    out.push_back(static_cast<unsigned char>(attributes.size()));
    out.append(attributes.data(), attributes.size());
    return out;
}

}  // namespace

// Only the first count entries of conditions and modeBits are read, so the rest may be null. ef
// tells files from directories and matters only for a condition that names no credential.
Bytes FileControlParameters::compile(const AccessCondition* conditions[2], const uint8_t modeBits[2], size_t count,
                                     const AccessCondition& deletion, bool ef) const
{
    ACFileBuilder main, alternative, admin;
    // The admin condition is 0x30 plus the environment's number, so environment 3 gives 0x33.
    const uint8_t adminByte = static_cast<uint8_t>(0x30 + m_environments.getAdminSecurityEnvironment());
    auto credentialByte = [&](uint8_t reference) -> uint8_t {
        // Reference 0 means that no credential is named: a file then falls back to the user PIN's
        // environment, a directory to 0.
        if (reference == 0) return condition::credential(ef ? m_environments.getUserPinSecurityEnvironment() : 0);
        return m_environments.credentialCondition(reference);
    };
    auto handle = [&](const AccessCondition& ac, uint8_t bit, bool isDeletion) {
        // The admin and always cases return at once, because for a deletion they need no extra
        // admin entry. The other cases break, so that the line after the switch can add one.
        switch (ac._acByte) {
            case 0x06:
                setBit(admin, bit, adminByte);
                return;
            case 0x00:
                setBit(main, bit, condition::kAlways);
                return;
            case 0xFF:
                setBit(main, bit, condition::kNever);
                break;
            case 0x07:
                break;
            default: {
                setBit(main, bit, credentialByte(ac._credentialID));
                const uint8_t alt = ac._credentialAltID;
                // A second credential gets its own entry only if it adds something: it must be
                // set, differ from the first, be usable at all and belong to another security
                // environment.
                if (alt != 0 && alt != ac._credentialID &&
                    m_environments.credentialCondition(alt) != condition::kNever &&
                    m_environments.getCredentialSecurityEnvironment(alt) !=
                        m_environments.getCredentialSecurityEnvironment(ac._credentialID))
                    setBit(alternative, bit, m_environments.credentialCondition(alt));
                break;
            }
        }
        // Deletion stays open to the admin even when the condition says never: 0xFF puts never
        // into main and adminByte into admin, both for bit 0x40.
        if (isDeletion) setBit(admin, 0x40, adminByte);
    };
    for (size_t i = 0; i < count; ++i) handle(*conditions[i], modeBits[i], false);
    handle(deletion, 0x40, true);
    // These three mode bits come from no caller's condition and are closed in each result. They
    // also mean that main has entries whatever the conditions are.
    setBit(main, 0x20, condition::kNever);
    setBit(main, 0x10, condition::kNever);
    setBit(main, 0x08, condition::kNever);

    // admin goes into alternative before alternative goes into main, so the second merge works on
    // what the first one produced. Without an alternative, main takes admin directly.
    if (alternative.accessMode != 0) {
        alternative.merge(admin);
        main.merge(alternative);
    } else {
        main.merge(admin);
    }
    Bytes out = main.build()->encode();
    for (const ACFileBuilder* group : {&alternative, &admin}) {
        // A group without entries is left out entirely, so the output can hold one, two or three
        // encoded groups.
        if (group->accessMode == 0) continue;
        const Bytes more = group->build()->encode();
        out.append(more.data(), more.size());
    }
    return out;
}

Bytes FileControlParameters::compileFileAccessConditions(const datamodel::FileAccessConditions& conditions) const
{
    const AccessCondition* handled[2] = {&conditions.read, &conditions.update};
    const uint8_t bits[2] = {0x01, 0x02};
    return compile(handled, bits, 2, conditions.deletion, true);
}

Bytes FileControlParameters::compileDirectoryAccessConditions(
    const datamodel::DirectoryAccessConditions& conditions) const
{
    // The null entry only fills the array: count is 1, so compile never follows it.
    const AccessCondition* handled[2] = {&conditions.createEF, nullptr};
    const uint8_t bits[2] = {0x02, 0};
    return compile(handled, bits, 1, conditions.deletion, false);
}

bool FileControlParameters::buildFileControlParameters(const datamodel::FileAccessConditions& conditions,
                                                       const datamodel::ObjectPath& path, uint16_t size,
                                                       card::ByteVector& out) const
{
    const uint8_t read = conditions.read._acByte, update = conditions.update._acByte;
    const bool anyUpdate = update == 0x00 || update == 0x02 || update == 0x06;
    // Three patterns are accepted: read 00 or 02 with update 00, 02 or 06; read FF with update 02;
    // and read 06 with update 06. Read 02 with update FF is thus refused, and out is left
    // unchanged. The deletion condition plays no part in this test.
    const bool accepted = ((read == 0x00 || read == 0x02) && anyUpdate) || (read == 0xFF && update == 0x02) ||
                          (read == 0x06 && update == 0x06);
    if (!accepted) return false;
    const Bytes attributes = block(compileFileAccessConditions(conditions));
    char text[64];
    // The 15 counts the bytes between the outer length and the attributes: 4 for tag 80, 3 for 82,
    // 4 for 83, 2 for 88 and 2 for the A1 header. With 14 bytes of attributes the outer length is
    // 29, written as 1D, and the inner one 0E.
    std::snprintf(text, sizeof text, "62%02X8002%04X8201018302%04x8800A1%02X",
                  static_cast<unsigned>(attributes.size() + 15), static_cast<unsigned>(size),
                  static_cast<unsigned>(path.id), static_cast<unsigned>(attributes.size()));
    out = core::hexToBytes(text);
    out.insert(out.end(), attributes.begin(), attributes.end());
    return true;
}

bool FileControlParameters::buildDirectoryControlParameters(const datamodel::DirectoryAccessConditions& conditions,
                                                            const datamodel::ObjectPath& path,
                                                            card::ByteVector& out) const
{
    const Bytes attributes = block(compileDirectoryAccessConditions(conditions));
    char text[64];
    // Without the size and the 88 element, 3 + 4 + 2 = 9 bytes come before the attributes, so 14
    // bytes of them give an outer length of 23, written as 17.
    std::snprintf(text, sizeof text, "62%02X8201388302%04xA1%02X", static_cast<unsigned>(attributes.size() + 9),
                  static_cast<unsigned>(path.id), static_cast<unsigned>(attributes.size()));
    out = core::hexToBytes(text);
    out.insert(out.end(), attributes.begin(), attributes.end());
    return true;
}

}  // namespace scframework::ias
