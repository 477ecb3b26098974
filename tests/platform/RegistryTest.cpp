// The registry stand-in: typed values from .reg files, malformed and untrusted files, writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/posix/RegFile.h"
#include "tests/platform/TempFolder.h"

using namespace scframework::platform;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes utf16z(const std::u16string& s)
{
    Bytes out;
    // A character beyond 16 bits is already a surrogate pair at this point, so U+1F600 (units
    // D83D, DE00) adds the bytes 3D D8 00 DE.
    for (char16_t c : s) {
        out.push_back(static_cast<unsigned char>(c & 0xFF));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    // The terminator is part of REG_SZ data, so an empty string is the two bytes 00 00 and not an
    // empty vector.
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Gives each test its own pair of store paths. Neither store has content until the test writes it,
// which lets a test start from an absent store.
class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_machine = m_folder.file("hklm.reg");
        m_user = m_folder.file("hkcu.reg");
        // The environment belongs to the whole process, and some tests point this variable at
        // another file, so it is set anew before each test.
        setenv("TESSEL_REGISTRY_FILE", m_machine.c_str(), 1);
        setenv("TESSEL_REGISTRY_FILE_HKCU", m_user.c_str(), 1);
    }
    void TearDown() override
    {
        // Left in place, the variables would go on naming files in the folder of a finished test.
        unsetenv("TESSEL_REGISTRY_FILE");
        unsetenv("TESSEL_REGISTRY_FILE_HKCU");
    }
    // Owner-only access is the default because a store that the group or others may write is
    // refused, which would hide what the other tests look at.
    void writeMachine(const std::string& text, mode_t mode = 0600) { m_folder.write("hklm.reg", text, mode); }

    // Shortens lookups with a fixed access flag. The existence and enumeration calls in these
    // tests pass 0 instead and see the same store.
    static LONG query(HKEY root, const std::wstring& key, const std::wstring& name, RegistryValue& out)
    {
        return registryQueryValue(root, key, name, KEY_WOW64_64KEY, out);
    }

    // Files are written by name through the folder, while the two strings keep the full paths that
    // setenv, chmod, stat and unlink need.
    tessel_test::TempFolder m_folder;
    std::string m_machine;
    std::string m_user;
};

// Gathers the accepted syntax in one text: byte order mark, CRLF line ends, a comment, a hex value
// continued on a second line, escaped quotes and backslashes, the default value written as @, and
// a one-digit dword. The first key holds ten values, and KeysAndEnumeration checks that count as
// well as the first and last name, so a change here must be matched there.
const char* const kSample =
    "\xEF\xBB\xBFREGEDIT4\r\n"
    "\r\n"
    "; machine policy\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Corvane\\Tessel]\r\n"
    "\"LogPath\"=\"C:\\\\Logs \\\"quoted\\\"\"\r\n"
    "\"LogLevel\"=dword:0000000a\r\n"
    "\"Blob\"=hex:de,ad,\\\r\n"
    "  be,ef\r\n"
    "\"ServiceAsUserApp\"=hex(7):41,00,00,00,00,00,42,00,00,00,00,00\r\n"
    "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
    "\"Name\"=\"Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\"\r\n"
    "\"Empty\"=\"\"\r\n"
    "@=\"default\"\r\n"
    "\"Small\"=dword:7\r\n"
    "\"Quad\"=hex(b):01,00,00,00,00,00,00,00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Corvane\\Tessel]\r\n"
    "\"LogLevel\"=dword:00000001\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device\\Sub]\r\n"
    "\"app.exe\"=\"0A1B\"\r\n";

// Looks up each value of the first sample key and compares the type and the raw bytes, then goes
// through lookups that must fail and the path spellings that must not matter.
TEST_F(RegistryTest, ReadsTypedValues)
{
    writeMachine(kSample);
    const std::wstring key = L"SOFTWARE\\Policies\\Corvane\\Tessel";
    struct Case
    {
        const wchar_t* name;
        // The spelling in the file decides the type: quoted text is REG_SZ, dword: is REG_DWORD,
        // plain hex: is REG_BINARY, and hex(n): carries the type number in hex, so hex(b) is type
        // 11, REG_QWORD.
        DWORD type;
        // Bytes are in stored order. dword:0000000a must come back as 0a 00 00 00, and dword:7 is
        // filled up to four bytes as 07 00 00 00.
        Bytes data;
    } cases[] = {
        {L"LogPath", REG_SZ, utf16z(u"C:\\Logs \"quoted\"")},
        {L"LogLevel", REG_DWORD, {0x0a, 0, 0, 0}},
        {L"Blob", REG_BINARY, {0xde, 0xad, 0xbe, 0xef}},
        {L"ServiceAsUserApp", REG_MULTI_SZ, {0x41, 0, 0, 0, 0, 0, 0x42, 0, 0, 0, 0, 0}},
        {L"Expand", REG_EXPAND_SZ, utf16z(u"%A%")},
        {L"Name", REG_SZ, utf16z(u"Gr\u00fc\u00df \U0001F600")},
        {L"Empty", REG_SZ, {0, 0}},
        {L"", REG_SZ, utf16z(u"default")},
        {L"Small", REG_DWORD, {7, 0, 0, 0}},
        {L"Quad", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
        {L"loglevel", REG_DWORD, {0x0a, 0, 0, 0}},  // names compare without case, as on Windows
    };
    for (const Case& c : cases) {
        // Copying wide characters one by one into a narrow string works because the names in the
        // table are plain ASCII.
        SCOPED_TRACE(testing::Message() << "value " << std::string(c.name, c.name + wcslen(c.name)));
        // A new value for each case, so bytes left from the case before cannot satisfy the
        // comparison.
        RegistryValue v;
        ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, key, c.name, v)));
        EXPECT_EQ(c.type, v.type);
        EXPECT_EQ(c.data, v.data);
    }

    RegistryValue v;
    // A missing value and a missing key give the same code, so a caller cannot tell them apart by
    // the result of a query.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, key, L"Missing", v)));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nope", L"LogLevel", v)));
    // Key paths are matched without regard to case, and one backslash at either end is ignored.
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"\\software\\POLICIES\\corvane\\tessel\\",
                                                      L"LogLevel", v)));

    // The machine file's section of the user root is not part of the machine store, and the user store
    // has its own (here missing) file.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_CURRENT_USER, key, L"LogLevel", v)));
    // A root that has no store behind it is reported as a bad handle, unlike a root whose file is
    // merely absent.
    EXPECT_EQ(ERROR_INVALID_HANDLE, static_cast<DWORD>(query(HKEY_USERS, key, L"LogLevel", v)));
}

// Separates three situations: a key with values, a key that exists only as the parent of another,
// and a key that is absent.
TEST_F(RegistryTest, KeysAndEnumeration)
{
    writeMachine(kSample);
    // Parent keys exist implicitly, as on Windows.
    EXPECT_TRUE(registryKeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0));
    // The path is a prefix of an existing one as text but ends inside a component, so matching has
    // to go by whole components.
    EXPECT_FALSE(registryKeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Crypto", 0));

    // The same vector goes into every enumeration. The expected sizes 1, 10 and 0 hold only if a
    // call replaces the earlier contents instead of adding to them.
    std::vector<std::pair<std::wstring, RegistryValue>> values;
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(registryEnumValues(
                  HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device\\Sub",
                  0, values)));
    ASSERT_EQ(1u, values.size());
    EXPECT_EQ(L"app.exe", values[0].first);
    EXPECT_EQ(utf16z(u"0A1B"), values[0].second.data);

    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(registryEnumValues(HKEY_LOCAL_MACHINE,
                                                                   L"SOFTWARE\\Policies\\Corvane\\Tessel", 0, values)));
    // The count includes the default value, whose name is the empty string.
    ASSERT_EQ(10u, values.size());
    EXPECT_EQ(L"LogPath", values[0].first);  // index order is file order
    EXPECT_EQ(L"Quad", values[9].first);

    // This key is only a parent, so the call succeeds with an empty list. The absent key further
    // down gives an error instead.
    EXPECT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(registryEnumValues(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies", 0, values)));
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              static_cast<DWORD>(registryEnumValues(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Absent", 0, values)));
}

// Each root reads only the sections of its own file that belong to it. A section for the other
// root is skipped without spoiling the file, since Language still loads from the same text.
TEST_F(RegistryTest, UserStoreIsSeparate)
{
    m_folder.write("hkcu.reg",
                   "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Tessel]\n\"Language\"=dword:00000002\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Tessel]\n\"Injected\"=dword:00000001\n");
    RegistryValue v;
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_CURRENT_USER, L"Software\\Tessel", L"Language", v)));
    // A user's file cannot supply machine values.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"Software\\Tessel", L"Injected", v)));
    // The skipped section must not end up under the user root either.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_CURRENT_USER, L"Software\\Tessel", L"Injected", v)));
}

// There is no reload call in the sequence: the lookup itself has to notice that the file was
// changed or removed.
TEST_F(RegistryTest, RereadsChangedFile)
{
    writeMachine("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:00000001\n");
    RegistryValue v;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"V", v)));
    EXPECT_EQ(1, v.data[0]);
    // This text is also longer than the first one. The harder case of a rewrite to the same size
    // is covered in ReadsTheStoreOnlyWhenItChanges.
    writeMachine("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:00000002\n\"W\"=dword:00000003\n");
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"V", v)));
    EXPECT_EQ(2, v.data[0]);
    // Values parsed earlier must not outlive the file they came from.
    unlink(m_machine.c_str());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"V", v)));
}

// The store is looked at for every lookup, but read and parsed only when it has changed.
TEST_F(RegistryTest, ReadsTheStoreOnlyWhenItChanges)
{
    const auto reads = [] { return registryStoreState(HKEY_LOCAL_MACHINE).reads; };
    // Yields the first data byte, which lies between 0 and 255, so -1 can stand for a failed
    // lookup or empty data without meeting a real value.
    const auto value = [](const wchar_t* name) -> int {
        RegistryValue v;
        if (query(HKEY_LOCAL_MACHINE, L"K", name, v) != ERROR_SUCCESS || v.data.empty()) return -1;
        return v.data[0];
    };
    // The counter is compared by difference, since earlier tests in the same process may already
    // have raised it.
    const std::size_t start = reads();
    EXPECT_EQ(value(L"V"), -1) << "no store: nothing read";
    EXPECT_EQ(reads(), start);

    writeMachine("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:00000001\n\"W\"=dword:00000007\n");
    // Fifty rounds of three calls make 150 lookups, existence checks included, and all of them
    // together may cost one read.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(value(L"V"), 1);
        EXPECT_EQ(value(L"W"), 7);
        EXPECT_TRUE(registryKeyExists(HKEY_LOCAL_MACHINE, L"K", 0));
    }
    EXPECT_EQ(reads(), start + 1);

    // Rewritten in place to the same size: seen at the next lookup.
    writeMachine("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:00000002\n\"W\"=dword:00000007\n");
    // Only one digit differs from the text before, so a comparison by file size alone would still
    // answer 1.
    EXPECT_EQ(value(L"V"), 2);
    EXPECT_EQ(value(L"W"), 7);
    EXPECT_EQ(reads(), start + 2);
    // A change of mode alone is a change too: the file is checked again, and refused.
    ASSERT_EQ(0, chmod(m_machine.c_str(), 0666));
    // The content has not changed, so the failure comes from the new mode. Values already parsed
    // must not be served past this point.
    EXPECT_EQ(value(L"V"), -1);
    ASSERT_EQ(0, chmod(m_machine.c_str(), 0600));
    // Restoring the mode brings the value back without any rewrite. The reads spent on the two
    // mode changes are not checked, and the count is taken afresh below.
    EXPECT_EQ(value(L"V"), 2);

    // A malformed store is refused once and not read again while it stays as it is.
    std::size_t before = reads();
    // The g is not a hex digit, which makes the whole file malformed.
    writeMachine("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:0000000g\n");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(value(L"V"), -1);
    // A failed parse counts as a read and its outcome is remembered, so ten failing lookups add 1
    // and not 10.
    EXPECT_EQ(reads(), before + 1);

    // Replaced through a folder that others may write into: the new file is checked and refused, although the
    // store read before from that folder served until then.
    const std::string inOpen = m_folder.write("open/hklm.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:3\n");
    // A new path in the environment takes effect at the next lookup, without any call to reopen
    // the store.
    setenv("TESSEL_REGISTRY_FILE", inOpen.c_str(), 1);
    EXPECT_EQ(value(L"V"), 3);
    ASSERT_EQ(0, chmod(m_folder.file("open").c_str(), 0777));
    // Only the folder's mode has changed. The file is the same one, so what was parsed from it
    // goes on being served.
    EXPECT_EQ(value(L"V"), 3);
    const std::string other = m_folder.write("open/other.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:4\n");
    // rename puts a different file at the same path. That makes the lookup check again, and this
    // time the open folder counts against it.
    ASSERT_EQ(0, rename(other.c_str(), inOpen.c_str()));
    EXPECT_EQ(value(L"V"), -1);
    ASSERT_EQ(0, chmod(m_folder.file("open").c_str(), 0700));
    // The replacement is accepted once the folder is closed to others, which shows that the -1
    // came from the folder and not from the new text.
    EXPECT_EQ(value(L"V"), 4);

    // Gone: no values, nothing read.
    before = reads();
    unlink(inOpen.c_str());
    EXPECT_EQ(value(L"V"), -1);
    EXPECT_EQ(reads(), before);
}

// One fault anywhere must cost the whole file, even values that were read correctly before it.
// Each case therefore holds a well-formed value named Good and checks that it cannot be found.
TEST_F(RegistryTest, MalformedFilesAreRejectedWhole)
{
    const std::string good = "\"Good\"=dword:00000001\n";
    const std::string section = "[HKEY_LOCAL_MACHINE\\K]\n";
    // Builds a hex value of the given number of octets, so 2 gives hex:5a,5a. The last octet gets
    // no comma, because a trailing comma is a fault of its own.
    const auto hexValue = [](std::size_t octets) {
        std::string line = "\"B\"=hex:";
        for (std::size_t i = 0; i < octets; ++i) line += i + 1 < octets ? "5a," : "5a";
        return line + "\n";
    };
    // Where a limit is tested, the rest of the text is kept well-formed. A key component of 256
    // characters and a value name of 16384 are each one above the Windows limits, and the
    // oversized file is filled up with a comment made of semicolons.
    struct Case
    {
        const char* why;
        std::string text;
    } cases[] = {
        {"no header", section + good},
        {"wrong header", "REGEDIT5\n" + section + good},
        {"value before any key", "REGEDIT4\n" + good + section},
        {"unterminated key", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\n" + good},
        {"empty key component", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\\\\L]\n" + good},
        {"key component too long", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n" + good},
        {"unknown root", "REGEDIT4\n[HKLM\\K]\n" + good},
        {"bad escape", "REGEDIT4\n" + section + good + "\"S\"=\"a\\nb\"\n"},
        {"unterminated string", "REGEDIT4\n" + section + good + "\"S\"=\"abc\n"},
        {"text after string", "REGEDIT4\n" + section + good + "\"S\"=\"abc\" x\n"},
        {"missing equals", "REGEDIT4\n" + section + good + "\"S\" dword:1\n"},
        {"dword too long", "REGEDIT4\n" + section + good + "\"D\"=dword:123456789\n"},
        {"dword not hex", "REGEDIT4\n" + section + good + "\"D\"=dword:12g4\n"},
        {"dword empty", "REGEDIT4\n" + section + good + "\"D\"=dword:\n"},
        {"bad hex byte", "REGEDIT4\n" + section + good + "\"B\"=hex:01,2,03\n"},
        {"hex trailing comma", "REGEDIT4\n" + section + good + "\"B\"=hex:01,02,\n"},
        {"hex empty byte", "REGEDIT4\n" + section + good + "\"B\"=hex:01,,02\n"},
        {"hex continuation past end", "REGEDIT4\n" + section + good + "\"B\"=hex:01,02,\\"},
        {"hex bad type", "REGEDIT4\n" + section + good + "\"B\"=hex(zz):01\n"},
        {"hex type unclosed", "REGEDIT4\n" + section + good + "\"B\"=hex(7:01\n"},
        {"unknown data", "REGEDIT4\n" + section + good + "\"B\"=qword:1\n"},
        {"stray line", "REGEDIT4\n" + section + good + "garbage\n"},
        {"NUL byte", "REGEDIT4\n" + section + good + std::string("\"S\"=\"a\0b\"\n", 11)},
        {"invalid UTF-8", "REGEDIT4\n" + section + good + "\"S\"=\"\xC3\x28\"\n"},
        {"overlong UTF-8", "REGEDIT4\n" + section + good + "\"S\"=\"\xC0\xAF\"\n"},
        {"encoded surrogate", "REGEDIT4\n" + section + good + "\"S\"=\"\xED\xA0\x80\"\n"},
        {"value name too long", "REGEDIT4\n" + section + good + "\"" + std::string(16384, 'n') + "\"=dword:1\n"},
        {"file too large", "REGEDIT4\n" + section + good + std::string(posix::kMaxRegFileSize, ';')},
        {"hex data one byte over the largest value",
         "REGEDIT4\n" + section + good + hexValue(posix::kMaxValueDataSize + 1)},
    };
    {
        // the largest value itself is read
        posix::RegStore store;
        // Together with the case of one octet more, this pins the limit from both sides. It also
        // needs the text, about three characters for each octet, to fit within the file size
        // limit.
        std::string error;
        EXPECT_TRUE(posix::parseRegFile("REGEDIT4\n" + section + good + hexValue(posix::kMaxValueDataSize),
                                        HKEY_LOCAL_MACHINE, store, error))
            << error;
    }
    // Each text goes through the store file first and then straight into the parser. The lookup
    // alone could not tell a refused text from an absent one, while the parser has to return false
    // and give a reason.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        writeMachine(c.text);
        RegistryValue v;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"Good", v)));
        EXPECT_FALSE(registryKeyExists(HKEY_LOCAL_MACHINE, L"K", 0));

        posix::RegStore store;
        std::string error;
        EXPECT_FALSE(posix::parseRegFile(c.text, HKEY_LOCAL_MACHINE, store, error));
        EXPECT_FALSE(error.empty());
        // On failure the caller's store must be empty, also when the parser had already passed
        // whole keys and values before it met the fault.
        EXPECT_TRUE(store.keys().empty());
    }
    // The same file with the fault removed reads well, so the cases above fail for their fault alone.
    writeMachine("REGEDIT4\n" + section + good);
    RegistryValue v;
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"Good", v)));
}

// The text stays the same well-formed one throughout, so each refusal comes from the mode, the
// folder, the kind of file or its owner.
TEST_F(RegistryTest, UntrustedFilesAreIgnored)
{
    const std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:00000001\n";
    RegistryValue v;

    writeMachine(text, 0644);  // readable by all is fine
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"V", v)));

    // Each mode gives write permission to someone besides the owner: the group, others, or both.
    // The trace prints the mode in decimal, so 0620 shows up as 400.
    for (mode_t mode : {0620, 0602, 0666}) {
        SCOPED_TRACE(mode);
        writeMachine(text, mode);
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"V", v)));
    }

    // A folder on the path that others may write into makes the file untrusted, also through a link.
    m_folder.write("open/hklm.reg", text);
    // The file's own mode is fine here, but whoever can write into the folder can put another file
    // in its place.
    chmod(m_folder.file("open").c_str(), 0777);
    setenv("TESSEL_REGISTRY_FILE", m_folder.file("open/hklm.reg").c_str(), 1);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"V", v)));
    // The link itself lies outside the open folder, so looking only at the link's own path would
    // miss the folder that holds its target.
    ASSERT_EQ(0, symlink(m_folder.file("open/hklm.reg").c_str(), m_folder.file("link.reg").c_str()));
    setenv("TESSEL_REGISTRY_FILE", m_folder.file("link.reg").c_str(), 1);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"V", v)));
    chmod(m_folder.file("open").c_str(), 0700);
    // The link is still in use here, so links as such are accepted once the folder of the target
    // is closed to others.
    EXPECT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"V", v)));

    // A directory in place of the file, and a file owned by another user.
    setenv("TESSEL_REGISTRY_FILE", m_folder.file("open").c_str(), 1);
    // The folder has mode 0700 again by now, so it is refused for being a directory and not for
    // its permissions.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"V", v)));
    setenv("TESSEL_REGISTRY_FILE", m_machine.c_str(), 1);
    // The loop above left this file with mode 0666. It gets an acceptable mode again, so that only
    // the owner can be the reason for the refusal below.
    writeMachine(text, 0600);
    // Giving a file to another user takes root, so other accounts skip this part. Root can read
    // the file whatever its mode, so the refusal must come from the owner check.
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(m_machine.c_str(), 4242, 4242));
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"K", L"V", v)));
        // Nor is it overwritten.
        const DWORD d = 5;
        EXPECT_NE(ERROR_SUCCESS, static_cast<DWORD>(registrySetValue(HKEY_LOCAL_MACHINE, L"K", L"V", REG_DWORD,
                                                                     reinterpret_cast<const unsigned char*>(&d), 4)));
        // The word struct is needed because stat also names the function called below. The empty
        // braces start all fields at zero.
        struct stat st
        {
        };
        ASSERT_EQ(0, stat(m_machine.c_str(), &st));
        // A store replaced by a new file would belong to root, so the unchanged owner shows that
        // the refused write left the file in place.
        EXPECT_EQ(4242u, st.st_uid);
    }
}

// Makes several writes to one store and then reads all values back, those written here as well as
// the one that was in the file before.
TEST_F(RegistryTest, WritesCreateAndKeepValues)
{
    writeMachine("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Keep]\n\"Old\"=hex:00,01\n");
    const DWORD seven = 7;
    // Neither this key nor its parents are in the file yet, so the write has to create the path.
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(registrySetValue(HKEY_LOCAL_MACHINE, L"SYSTEM\\Services\\Eventlog\\Src",
                                                                 L"TypesSupported", REG_DWORD,
                                                                 reinterpret_cast<const unsigned char*>(&seven), 4)));
    // A line break does not fit into a quoted string: the parser refuses both the escape \n and a
    // string left open at the end of its line. The writer needs another spelling for this text,
    // and the comparison below checks that the same bytes return.
    const Bytes text = registryStringData(L"C:\\Path\\With \"quotes\"\nand a line break");
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(registrySetValue(HKEY_LOCAL_MACHINE, L"SYSTEM\\Services\\Eventlog\\Src",
                                                  L"EventMessageFile", REG_SZ, text.data(), text.size())));
    const Bytes multi = registryMultiStringData({L"a", L"b"});
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(registrySetValue(HKEY_LOCAL_MACHINE, L"Keep", L"Multi", REG_MULTI_SZ,
                                                                 multi.data(), multi.size())));

    RegistryValue v;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"Keep", L"Old", v)));
    EXPECT_EQ((Bytes{0, 1}), v.data);
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"keep", L"multi", v)));
    EXPECT_EQ(REG_MULTI_SZ, v.type);
    // Each string ends with its own terminator and one more closes the list, so "a" and "b" take 4
    // + 4 + 2 = 10 bytes.
    EXPECT_EQ((Bytes{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), v.data);
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"SYSTEM\\Services\\Eventlog\\Src",
                                                      L"EventMessageFile", v)));
    EXPECT_EQ(REG_SZ, v.type);
    EXPECT_EQ(text, v.data);
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(query(HKEY_LOCAL_MACHINE, L"SYSTEM\\Services\\Eventlog\\Src", L"TypesSupported", v)));
    EXPECT_EQ((Bytes{7, 0, 0, 0}), v.data);

    struct stat st
    {
    };
    ASSERT_EQ(0, stat(m_machine.c_str(), &st));
    // Rewriting the store must not widen its permissions: the mode stays at the 0600 it had
    // before.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Bad arguments change nothing.
    EXPECT_NE(ERROR_SUCCESS, static_cast<DWORD>(registrySetValue(HKEY_LOCAL_MACHINE, L"", L"X", REG_DWORD,
                                                                 reinterpret_cast<const unsigned char*>(&seven), 4)));
    // This call combines an empty component within the key path with null data of nonzero size.
    EXPECT_NE(ERROR_SUCCESS,
              static_cast<DWORD>(registrySetValue(HKEY_LOCAL_MACHINE, L"A\\\\B", L"X", REG_DWORD, nullptr, 4)));
}

TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing)
{
    // Each process rewrites the whole store; the lock beside it keeps one writer from dropping another's values.
    constexpr int kProcesses = 4;
    // Four processes with 15 values each must leave 60 values. The names run from P0V0 to P3V14
    // and never collide, so no write replaces another on purpose.
    constexpr int kValues = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The child inherits the environment set by the fixture and so writes to the same store
        // file as its siblings.
        const pid_t pid = fork();
        if (pid == 0) {
            for (int v = 0; v < kValues; ++v) {
                // Process 2 writes 205 for its value 5, so each number tells which process wrote
                // it.
                const DWORD data = static_cast<DWORD>(p * 100 + v);
                const std::wstring name = L"P" + std::to_wstring(p) + L"V" + std::to_wstring(v);
                if (registrySetValue(HKEY_LOCAL_MACHINE, L"Shared", name, REG_DWORD,
                                     reinterpret_cast<const unsigned char*>(&data), 4) != ERROR_SUCCESS)
                    _exit(1);
            }
            // The child must not return into the test framework, where it would run TearDown and
            // go on with further tests. _exit ends it at once, without destructors or exit
            // handlers.
            _exit(0);
        }
        children.push_back(pid);
    }
    // All writers must have finished before the values are counted. A child that failed a write
    // left with status 1 and is reported here.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::pair<std::wstring, RegistryValue>> values;
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(registryEnumValues(HKEY_LOCAL_MACHINE, L"Shared", 0, values)));
    // A smaller count would mean that one process saved a store it had read before another process
    // saved its own value.
    EXPECT_EQ(static_cast<std::size_t>(kProcesses * kValues), values.size());
}

// Formats a store built in memory and parses the text again, to show that the writer finds a
// spelling for every value, including those that the short forms cannot express.
TEST(RegFileFormat, WriterOutputParsesBack)
{
    posix::RegStore store;
    auto& key = store.createKey(L"Software\\T\u00e9st");
    // A quoted string always gains a terminator and dword: always gives four bytes, so the
    // unterminated string and the two-byte dword need a hex form with an explicit type to return
    // unchanged. The same goes for a type number that has no name.
    const std::vector<std::pair<std::wstring, RegistryValue>> values = {
        {L"", {REG_SZ, utf16z(u"default")}},
        {L"quote\"and\\slash", {REG_SZ, utf16z(u"line\nbreak")}},
        {L"unterminated", {REG_SZ, {0x41, 0x00}}},
        {L"dword", {REG_DWORD, {1, 2, 3, 4}}},
        {L"short dword", {REG_DWORD, {1, 2}}},
        {L"empty binary", {REG_BINARY, {}}},
        {L"long binary", {REG_BINARY, Bytes(100, 0xA5)}},
        {L"odd type", {0x12345, {9}}},
    };
    for (const auto& [name, value] : values) posix::RegStore::setValue(key, name, value);

    const std::string text = posix::formatRegFile(store, HKEY_LOCAL_MACHINE);
    posix::RegStore back;
    std::string error;
    ASSERT_TRUE(posix::parseRegFile(text, HKEY_LOCAL_MACHINE, back, error)) << error << "\n" << text;
    // The key was created with a small é and is looked up with a capital one, so ignoring case has
    // to reach beyond ASCII.
    const posix::RegKeyEntry* k = back.findKey(L"SOFTWARE\\T\u00e9ST");
    ASSERT_NE(nullptr, k);
    ASSERT_EQ(values.size(), k->values.size());
    // Comparing by index also checks that order survives the trip through text.
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].first, k->values[i].name);
        EXPECT_EQ(values[i].second.type, k->values[i].value.type);
        EXPECT_EQ(values[i].second.data, k->values[i].value.data);
    }
}

// Reads a text whose later lines change earlier ones. In key A, x starts as 1 and X replaces it
// with 3, y is set and then deleted, and the section for a reopens the same key to add w. That
// leaves x=3 and w=5.
TEST(RegFileFormat, DeletionsAndRepeats)
{
    const char* text =
        "REGEDIT4\n"
        "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:1\n\"y\"=dword:2\n\"X\"=dword:3\n\"y\"=-\n"
        "[HKEY_LOCAL_MACHINE\\B\\C]\n\"z\"=dword:4\n"
        "[-HKEY_LOCAL_MACHINE\\B]\n"
        "[HKEY_LOCAL_MACHINE\\a]\n\"w\"=dword:5\n";
    posix::RegStore store;
    std::string error;
    ASSERT_TRUE(posix::parseRegFile(text, HKEY_LOCAL_MACHINE, store, error)) << error;
    // Deleting B must also take its subkey B\C, which holds the value, and the section for a must
    // not create a second key beside A. Only one key remains.
    ASSERT_EQ(1u, store.keys().size());
    const auto& values = store.keys()[0].values;
    ASSERT_EQ(2u, values.size());
    // A repeated name replaces the value but keeps the spelling and position of its first
    // appearance.
    EXPECT_EQ(L"x", values[0].name);
    EXPECT_EQ(3, values[0].value.data[0]);
    EXPECT_EQ(L"w", values[1].name);
    EXPECT_FALSE(store.hasKey(L"B"));
}

}  // namespace
