// The reader filter: the Microsoft UICC reader, Windows Hello and the Microsoft virtual smart card are left out.
#include "scframework/iso7816/ReaderFilter.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "platform/Text.h"
#include "platform/pcsc/PcscCall.h"
#include "scframework/iso7816/PcscContext.h"

namespace scframework::iso7816 {

using platform::checkedPcsc;
using platform::Pcsc;

namespace {

// The key is the bit number tested in the mask. In each pair the first text is searched for in the
// reader's name, the second in its device instance ID. The table is built once, on first use.
const std::map<int, std::pair<std::string, std::string>>& excludedReaders()
{
    static const std::map<int, std::pair<std::string, std::string>> table = {
        {0, {"Microsoft UICC ISO Reader", ""}},
        {1, {"Windows Hello", ""}},
        {2, {"Microsoft Virtual Smart Card", ""}},
    };
    return table;
}

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of non-ASCII UTF-8 text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// Matching is by substring and ignores case, so "Windows Hello 1" is refused when mask bit 1 is
// set. A mask of 0 lets through every name that is not empty and can be converted to UTF-8.
bool isReaderAllowed(DWORD mask, SCARDCONTEXT hContext, const std::wstring& reader)
{
    if (reader.empty()) return false;
    std::string name;
    if (!platform::wideToUtf8(reader, name)) return false;
    const std::string lowerName = lower(name);
    bool allowed = true;
    for (int entry = 0; entry <= 2; ++entry) {
        if ((mask & (1u << entry)) == 0) continue;
        const auto it = excludedReaders().find(entry);
        if (it == excludedReaders().end()) continue;
        const std::string text = lower(it->second.first);
        if (!text.empty() && lowerName.find(text) != std::string::npos) return false;
        const std::string idText = lower(it->second.second);
        // From here on, a missing system function or a failed query skips the entry, so a reader
        // is not left out because its ID could not be read.
        if (idText.empty() ||
            !checkedPcsc({"SCardGetReaderDeviceInstanceIdA lookup", nullptr}, &Pcsc::hasReaderDeviceInstanceId))
            continue;
        // The first call, without a buffer, asks for the length; the second fills a buffer of that
        // size.
        DWORD length = 0;
        if (checkedPcsc({"SCardGetReaderDeviceInstanceIdA", nullptr}, &Pcsc::getReaderDeviceInstanceId, hContext, name,
                        nullptr, &length) != SCARD_S_SUCCESS ||
            length == 0)
            continue;
        std::string id(length, '\0');
        if (checkedPcsc({"SCardGetReaderDeviceInstanceIdA", nullptr}, &Pcsc::getReaderDeviceInstanceId, hContext, name,
                        id.data(), &length) != SCARD_S_SUCCESS)
            continue;
        // Nothing sets allowed back to true, so a match here stands while the remaining entries
        // are checked.
        if (lower(id).find(idText) != std::string::npos) allowed = false;
    }
    return allowed;
}

// Clears the list before anything can fail, so an error leaves the caller with an empty list and
// not with old names. The filter uses the same context as the listing.
LONG listPcscReaders(DWORD mask, std::vector<std::wstring>& readers)
{
    readers.clear();
    PcscContext context;
    LONG rc = context.establish();
    if (rc != SCARD_S_SUCCESS) return rc;
    std::vector<std::wstring> names;
    rc = checkedPcsc({"SCardListReadersW", nullptr}, &Pcsc::listReaders, context.get(), names);
    if (rc == SCARD_S_SUCCESS) {
        for (const auto& name : names)
            if (!name.empty() && isReaderAllowed(mask, context.get(), name)) readers.push_back(name);
    }
    return rc;
}

// UTF-8 form of listPcscReaders. On an error the wide list is empty, the loop does nothing and the
// error code is passed on.
LONG listAllowedReaders(DWORD mask, std::vector<std::string>& readers)
{
    readers.clear();
    std::vector<std::wstring> wide;
    const LONG rc = listPcscReaders(mask, wide);
    for (const auto& name : wide) {
        std::string utf8;
        if (platform::wideToUtf8(name, utf8)) readers.push_back(utf8);
    }
    return rc;
}

}  // namespace scframework::iso7816
