// Readers of the national eID data groups (Dravia and Korsa cards) into the cardholder record.
#pragma once

#include "scframework/card/CardService.h"

namespace scframework::card {

/// Application identifiers of the national data groups.
extern const ByteVector kDraviaDataAid;
extern const ByteVector kKorsaDataAid;

/// Reads each Dravia data group one of whose members is requested and sets every member of that group.
/// Never fails: files that cannot be read or decoded leave their members as they were.
uint32_t readDraviaIdentity(CardService& service, IdentityData& record);
/// The same for the Korsa information file.
uint32_t readKorsaIdentity(CardService& service, IdentityData& record);

/// UTF-32 or UTF-16 wide text (as the ASN.1 runtime gives it) to UTF-16.
std::u16string toUtf16(const std::wstring& text);

}  // namespace scframework::card
