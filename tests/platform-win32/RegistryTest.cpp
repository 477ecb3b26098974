// The Windows registry access, checked against values written and read with the Win32 calls directly,
// in a key of its own under HKEY_CURRENT_USER.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/StatusCodes.h"

namespace {

namespace pf = scframework::platform;

// Each test starts with an empty key named after the process id, which is deleted again at the
// end. One test writes with Win32 and reads through the platform functions; the other writes
// through them and reads back with both RegGetValueW and the platform's enumeration, so a mistake
// made alike in writing and reading would still show. Data is compared as raw bytes, string
// terminators included. The key handle from SetUp serves the raw writes, while the platform
// functions get the root and the path.
class Win32RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = L"Software\\Tessel\\PlatformTest-" + std::to_wstring(GetCurrentProcessId());
        // A run that ended early under the same process id may have left values that would upset
        // the counts below. The result is ignored, since the key is normally absent.
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key, nullptr),
            ERROR_SUCCESS);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp failed, and then the handle may still be null.
        if (m_key) RegCloseKey(m_key);
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
    }

    // The size is in bytes and includes the terminator of a string. A failed assertion returns
    // from this helper only, so the calling test goes on.
    void writeRaw(const wchar_t* name, DWORD type, const void* data, DWORD size)
    {
        ASSERT_EQ(RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }

    std::wstring m_path;
    HKEY m_key = nullptr;
};

TEST_F(Win32RegistryTest, ReadsWhatWin32Wrote)
{
    const wchar_t text[] = L"Varesk eID";
    const DWORD number = 0x11223344;
    // The array has five units, A, NUL, B, NUL and the literal's own NUL, so the list ends with
    // the double NUL that REG_MULTI_SZ needs; that is 10 bytes with 16-bit wchar_t.
    const wchar_t multi[] = L"A\0B\0";
    const unsigned char blob[] = {0x00, 0xFF, 0x10};
    writeRaw(L"Text", REG_SZ, text, sizeof(text));
    writeRaw(L"Number", REG_DWORD, &number, sizeof(number));
    writeRaw(L"Multi", REG_MULTI_SZ, multi, sizeof(multi));
    writeRaw(L"Blob", REG_BINARY, blob, sizeof(blob));
    writeRaw(L"", REG_SZ, text, sizeof(text));

    struct Case
    {
        const wchar_t* name;
        DWORD type;
        std::vector<unsigned char> data;
    };
    // Copies the object as it lies in memory, so the number is expected as 44 33 22 11 on a
    // little-endian processor.
    const auto bytes = [](const void* p, std::size_t n) {
        return std::vector<unsigned char>(static_cast<const unsigned char*>(p),
                                          static_cast<const unsigned char*>(p) + n);
    };
    const Case cases[] = {
        {L"Text", REG_SZ, bytes(text, sizeof(text))},
        {L"Number", REG_DWORD, bytes(&number, 4)},
        {L"Multi", REG_MULTI_SZ, bytes(multi, sizeof(multi))},
        {L"Blob", REG_BINARY, bytes(blob, 3)},
        {L"", REG_SZ, bytes(text, sizeof(text))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value '" << std::string(c.name, c.name + wcslen(c.name)) << "'");
        // A fresh value for each case, so that a query which left its output alone could not pass
        // with the data of the case before.
        pf::RegistryValue value;
        ASSERT_EQ(pf::registryQueryValue(HKEY_CURRENT_USER, m_path, c.name, 0, value), ERROR_SUCCESS);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.data, c.data);
    }

    pf::RegistryValue value;
    EXPECT_EQ(pf::registryQueryValue(HKEY_CURRENT_USER, m_path, L"Missing", 0, value), ERROR_FILE_NOT_FOUND);
    // A missing key gives the same code as a missing value in an existing key, so callers cannot
    // tell the two apart by it.
    EXPECT_EQ(pf::registryQueryValue(HKEY_CURRENT_USER, m_path + L"\\None", L"Text", 0, value), ERROR_FILE_NOT_FOUND);
    // Paths as on Linux: outer backslashes do not matter; an embedded NUL is never cut to a shorter name.
    EXPECT_EQ(pf::registryQueryValue(HKEY_CURRENT_USER, L"\\" + m_path + L"\\", L"Number", 0, value), ERROR_SUCCESS);
    // The length of 8 counts "Number", the NUL and the x. A query that stopped at the NUL would
    // find the existing value and return ERROR_SUCCESS.
    EXPECT_EQ(pf::registryQueryValue(HKEY_CURRENT_USER, m_path, std::wstring(L"Number\0x", 8), 0, value),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(pf::registryKeyExists(HKEY_CURRENT_USER, m_path, 0));
    EXPECT_FALSE(pf::registryKeyExists(HKEY_CURRENT_USER, m_path + L"\\None", 0));
}

TEST_F(Win32RegistryTest, WritesAndEnumerates)
{
    const std::wstring sub = m_path + L"\\Sub\\Deeper";
    const auto text = pf::registryStringData(L"value");
    const auto multi = pf::registryMultiStringData({L"one", L"two"});
    // Neither Sub nor Deeper exists yet, so this first write also has to create both levels of the
    // path.
    ASSERT_EQ(pf::registrySetValue(HKEY_CURRENT_USER, sub, L"S", REG_SZ, text.data(), text.size()), ERROR_SUCCESS);
    ASSERT_EQ(pf::registrySetValue(HKEY_CURRENT_USER, sub, L"M", REG_MULTI_SZ, multi.data(), multi.size()),
              ERROR_SUCCESS);
    // Null data is accepted with size 0 and stored as an empty value; with size 4 below it is
    // refused before anything is stored, which the count of three values confirms.
    ASSERT_EQ(pf::registrySetValue(HKEY_CURRENT_USER, sub, L"Empty", REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    EXPECT_EQ(pf::registrySetValue(HKEY_CURRENT_USER, sub, L"Bad", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    // An empty path would mean the root key itself, where TearDown would not remove the value.
    EXPECT_EQ(pf::registrySetValue(HKEY_CURRENT_USER, L"", L"X", REG_BINARY, nullptr, 0), ERROR_INVALID_PARAMETER);

    // The peer: RegGetValueW sees the same string.
    wchar_t read[16] = {};
    // RegGetValueW counts in bytes: 32 here, while "value" with its terminator needs 12.
    DWORD size = sizeof(read);
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, sub.c_str(), L"S", RRF_RT_REG_SZ, nullptr, read, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(read), L"value");

    // Every value once; the order is the registry's own (Wine sorts by name, Windows keeps insertion order).
    std::vector<std::pair<std::wstring, pf::RegistryValue>> values;
    ASSERT_EQ(pf::registryEnumValues(HKEY_CURRENT_USER, sub, 0, values), ERROR_SUCCESS);
    std::map<std::wstring, pf::RegistryValue> byName;
    for (const auto& [name, value] : values) byName[name] = value;
    ASSERT_EQ(values.size(), 3u);
    // A name listed twice would collapse in the map, so equal sizes show that the three names are
    // distinct.
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName[L"S"].type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(byName[L"S"].data, text);
    EXPECT_EQ(byName[L"M"].type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(byName[L"M"].data, multi);
    EXPECT_EQ(byName[L"Empty"].type, static_cast<DWORD>(REG_BINARY));
    EXPECT_TRUE(byName[L"Empty"].data.empty());
    // The vector still holds the three entries from before, so this also checks that a failed
    // enumeration clears it.
    EXPECT_EQ(pf::registryEnumValues(HKEY_CURRENT_USER, m_path + L"\\None", 0, values), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(values.empty());
}

}  // namespace
