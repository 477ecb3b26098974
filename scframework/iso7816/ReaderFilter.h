// Lists the PC/SC readers the system may use, leaving out built-in virtual readers by name.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace scframework::iso7816 {

/// Entry mask bit n enables excluded-reader entry n; 7 enables all three.
constexpr DWORD kAllExcludedReaders = 7;

LONG listAllowedReaders(DWORD mask, std::vector<std::string>& readers);
LONG listPcscReaders(DWORD mask, std::vector<std::wstring>& readers);
bool isReaderAllowed(DWORD mask, SCARDCONTEXT hContext, const std::wstring& reader);

}  // namespace scframework::iso7816
