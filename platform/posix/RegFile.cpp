// Parser and writer of the REGEDIT4 `.reg` text format used by the Linux registry stand-in.
//
// The file is untrusted input: every length is bounded, and any line that is not well formed rejects
// the whole file, so that a half-read policy never takes effect.
#include "platform/posix/RegFile.h"

#include <algorithm>
#include <cstdio>

#include "platform/Text.h"

namespace scframework::platform::posix {

namespace {

// Turns registry text into a RegStore for one root, and a store back into text. The parser cuts
// the text into lines and walks them with one shared index: a section header selects the current
// key, and the value lines after it change that key. Sections of other HKEY_ roots are checked
// just as strictly but not stored. Key and value names are compared without regard to ASCII case,
// yet kept as first written. The writer uses the readable forms where they carry the data exactly
// and hex bytes elsewhere, so that the parser can read its output.
wchar_t foldChar(wchar_t c)
{
    // Folds just a to z, independent of the locale: 'b' becomes 'B', while an accented letter is
    // equal only to itself.
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool equalsFolded(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldChar(a[i]) != foldChar(b[i])) return false;
    return true;
}

bool startsWithFolded(std::wstring_view text, std::wstring_view prefix)
{
    // The size test comes first, so that a text shorter than the prefix is a plain mismatch.
    return text.size() >= prefix.size() && equalsFolded(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses 1 to 8 hexadecimal digits.
bool parseHex32(std::string_view s, DWORD& out)
{
    // Eight digits fill 32 bits exactly, so the shift below cannot push out a digit that counts.
    if (s.empty() || s.size() > 8) return false;
    DWORD v = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        if (d < 0) return false;
        // For "1f", v is 1 after the first digit and then 1 * 16 + 15 = 31.
        v = (v << 4) | static_cast<DWORD>(d);
    }
    out = v;
    return true;
}

// Reads a quoted text starting at s[0] == '"', with the escapes \\ and \" of the format. On success
// `consumed` is the number of bytes up to and including the closing quote.
bool parseQuoted(std::string_view s, std::string& out, std::size_t& consumed)
{
    out.clear();
    if (s.empty() || s[0] != '"') return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            consumed = i + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size()) return false;
            const char n = s[++i];
            // Other escapes, such as \n, are rejected rather than taken literally.
            if (n != '\\' && n != '"') return false;
            out.push_back(n);
        } else {
            out.push_back(c);
        }
    }
    // The text ended before a closing quote; out may hold a partial result, which the caller must
    // ignore.
    return false;
}

// Writes the low byte first, so U+20AC becomes AC 20. No terminator is added; a caller that needs
// one appends it.
void appendUtf16Le(const WString& text, std::vector<unsigned char>& out)
{
    for (WCHAR u : text) {
        out.push_back(static_cast<unsigned char>(u & 0xFF));
        out.push_back(static_cast<unsigned char>((u >> 8) & 0xFF));
    }
}

// State of one parse. The lines are views into the caller's text, which must outlive the parser,
// and parse() appends to them without clearing, so use a new Parser for each text.
struct Parser
{
    std::vector<std::string_view> lines;
    std::size_t index = 0;
    std::string error;

    // Records the message with the current line, counted from 1, and returns false so that callers
    // can write "return fail(...)".
    bool fail(const char* what)
    {
        error = "line " + std::to_string(index + 1) + ": " + what;
        return false;
    }

    // Collects the comma-separated bytes of a hex value, following '\' continuations onto the next lines.
    bool parseHexBytes(std::string_view first, std::vector<unsigned char>& out)
    {
        std::string_view part = trim(first);
        for (;;) {
            bool more = false;
            // The backslash is removed before splitting, so "01,02,\" is read as "01,02," with
            // more to come.
            if (!part.empty() && part.back() == '\\') {
                more = true;
                part = trim(part.substr(0, part.size() - 1));
            }
            std::size_t pos = 0;
            while (pos < part.size()) {
                const std::size_t comma = part.find(',', pos);
                const std::string_view item =
                    trim(part.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
                if (item.empty()) {
                    // A trailing comma before a continuation is how the format breaks lines.
                    if (comma == std::string_view::npos) break;
                    return fail("empty byte in hex data");
                }
                // Exactly two digits are required: "0a" gives 10, while "a" and "00a" are
                // rejected.
                if (item.size() != 2 || hexDigit(item[0]) < 0 || hexDigit(item[1]) < 0)
                    return fail("bad byte in hex data");
                // Tested before the byte is added, so data of exactly kMaxValueDataSize bytes
                // still passes.
                if (out.size() >= kMaxValueDataSize) return fail("value data too long");
                out.push_back(static_cast<unsigned char>(hexDigit(item[0]) * 16 + hexDigit(item[1])));
                if (comma == std::string_view::npos) break;
                pos = comma + 1;
                if (pos == part.size() && !more) return fail("hex data ends with a comma");
            }
            if (!more) return true;
            if (index + 1 >= lines.size()) return fail("hex data continues past the end of the file");
            // Moves the index shared with parse(), so its loop resumes after the last continuation
            // line and errors name the line actually being read.
            ++index;
            part = trim(lines[index]);
        }
    }

    // Handles one trimmed, non-empty line that starts with a quote or '@'. A null key means the
    // section is not stored: the line is still checked in full, and errors in it still reject the
    // file.
    bool parseValueLine(std::string_view line, RegKeyEntry* key)
    {
        std::wstring name;
        std::size_t pos = 0;
        // '@' stands for the default value, which is stored under the empty name.
        if (line[0] == '@') {
            pos = 1;
        } else {
            std::string raw;
            std::size_t consumed = 0;
            if (!parseQuoted(line, raw, consumed)) return fail("bad value name");
            if (!utf8ToWide(raw, name)) return fail("value name is not UTF-8");
            if (name.size() > kMaxValueNameLength) return fail("value name too long");
            pos = consumed;
        }
        std::string_view rest = trim(line.substr(pos));
        if (rest.empty() || rest[0] != '=') return fail("expected '=' after the value name");
        rest = trim(rest.substr(1));

        RegistryValue value;
        // A bare '-' deletes the value, which here undoes an earlier line for the same key.
        // Deleting an absent value is no error.
        if (rest == "-") {
            if (key) RegStore::deleteValue(*key, name);
            return true;
        }
        if (!rest.empty() && rest[0] == '"') {
            std::string raw;
            std::size_t consumed = 0;
            if (!parseQuoted(rest, raw, consumed)) return fail("bad string data");
            if (!trim(rest.substr(consumed)).empty()) return fail("text after the string data");
            WString utf16;
            if (!utf8ToUtf16(raw, utf16)) return fail("string data is not UTF-8");
            // Counts the terminator and two bytes per unit: "AB" needs (2 + 1) * 2 = 6 bytes.
            if ((utf16.size() + 1) * 2 > kMaxValueDataSize) return fail("value data too long");
            value.type = REG_SZ;
            appendUtf16Le(utf16, value.data);
            // The two zero bytes are the UTF-16 terminator, which the quoted form leaves implicit.
            value.data.push_back(0);
            value.data.push_back(0);
        } else if (rest.substr(0, 6) == "dword:") {
            DWORD v = 0;
            if (!parseHex32(trim(rest.substr(6)), v)) return fail("bad dword data");
            value.type = REG_DWORD;
            // Stored low byte first: dword:00000102 becomes 02 01 00 00.
            for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
        } else if (rest.substr(0, 4) == "hex:" || rest.substr(0, 4) == "hex(") {
            std::string_view data;
            if (rest[3] == ':') {
                value.type = REG_BINARY;
                data = rest.substr(4);
            } else {
                // In "hex(2):41,00" the ')' is at 5, so the type is the one digit from position 4
                // and the data starts at 7.
                const std::size_t close = rest.find(')');
                if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
                    return fail("bad hex type");
                if (!parseHex32(rest.substr(4, close - 4), value.type)) return fail("bad hex type");
                data = rest.substr(close + 2);
            }
            // Any type may carry any length here, as on Windows; readers check what they need.
            if (!parseHexBytes(data, value.data)) return false;
        } else {
            return fail("unknown value data");
        }
        // Reached only once the whole line has been accepted, so a bad line never stores a partial
        // value.
        if (key) RegStore::setValue(*key, name, value);
        return true;
    }

    // Splits the text into lines, then applies them in order, so later lines override earlier
    // ones. The store may be partly filled when this fails; parseRegFile clears it.
    bool parse(std::string_view text, HKEY root, RegStore& store)
    {
        // Checked before splitting, which bounds the number of lines held in memory.
        if (text.size() > kMaxRegFileSize) return fail("file too large");
        // Skips a UTF-8 byte order mark, which would otherwise make the header comparison fail.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        if (text.find('\0') != std::string_view::npos) return fail("NUL byte in the file");
        std::size_t start = 0;
        // With "<=" a text ending in a newline gives one last empty line, which is skipped later.
        // After the last line start becomes size + 1, which ends the loop.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            start = end + 1;
        }

        const std::wstring wantedRoot = rootName(root);
        bool header = false;
        bool inSection = false;
        RegKeyEntry* key = nullptr;  // null inside a section of another root
        for (index = 0; index < lines.size(); ++index) {
            const std::string_view line = trim(lines[index]);
            if (line.empty() || line[0] == ';') continue;
            // The header must be the first line that is neither blank nor a comment.
            if (!header) {
                if (line != "REGEDIT4" && line != "Windows Registry Editor Version 5.00")
                    return fail("missing REGEDIT4 header");
                header = true;
                continue;
            }
            if (line[0] == '[') {
                // Also rejects a lone "[", so the line has at least two characters when the
                // brackets are cut off.
                if (line.back() != ']') return fail("unterminated key name");
                std::string_view inner = line.substr(1, line.size() - 2);
                bool remove = false;
                if (!inner.empty() && inner[0] == '-') {
                    remove = true;
                    inner.remove_prefix(1);
                }
                std::wstring full;
                if (!utf8ToWide(inner, full)) return fail("key name is not UTF-8");
                // For "HKEY_CURRENT_USER\A\B" the root is the part before the first backslash and
                // the path is "A\B". Without a backslash the whole text is the root and the path
                // stays empty.
                const std::size_t slash = full.find(L'\\');
                const std::wstring_view rootPart = std::wstring_view(full).substr(0, slash);
                std::wstring path;
                if (slash != std::wstring::npos && !normaliseKeyPath(std::wstring_view(full).substr(slash + 1), path))
                    return fail("bad key path");
                inSection = true;
                // Dropped before the store changes its keys, so a pointer from the previous
                // section is never used after entries may have moved. It stays null for a removed
                // key, a bare root or another root, and values there are checked but not stored.
                key = nullptr;
                if (!wantedRoot.empty() && equalsFolded(rootPart, wantedRoot)) {
                    if (remove) {
                        // An empty path, from "[-HKEY_CURRENT_USER]" when that root is wanted,
                        // removes all keys.
                        store.deleteKey(path);
                    } else if (!path.empty()) {
                        key = &store.createKey(path);
                    }
                } else if (!startsWithFolded(rootPart, L"HKEY_")) {
                    return fail("unknown registry root");
                }
                continue;
            }
            if (line[0] == '"' || line[0] == '@') {
                if (!inSection) return fail("value outside a key");
                if (!parseValueLine(line, key)) return false;
                continue;
            }
            return fail("unrecognised line");
        }
        if (!header) return fail("missing REGEDIT4 header");
        return true;
    }
};

// The inverse of parseQuoted: C:\x is written as "C:\\x".
void appendQuoted(const std::string& raw, std::string& out)
{
    out.push_back('"');
    for (char c : raw) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// A REG_SZ can be written as a quoted string when it is valid UTF-16LE text with one terminator at the end
// and no line break (which the line-based format cannot carry).
bool stringDataAsText(const std::vector<unsigned char>& data, std::string& out)
{
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    WString units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        units.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
    // Text without a terminator is refused because the parser adds one on reading, which would
    // change the data.
    if (units.back() != 0) return false;
    units.pop_back();
    // A NUL inside the text would make the parser reject the file. After a refusal the caller
    // writes hex, so the bytes are kept.
    for (WCHAR u : units)
        if (u == 0 || u == '\n' || u == '\r') return false;
    return utf16ToUtf8(units, out);
}

}  // namespace

std::wstring foldRegistryName(std::wstring_view name)
{
    std::wstring out(name);
    for (wchar_t& c : out) c = foldChar(c);
    return out;
}

// Strips outer backslashes and checks each part: "\A\B\" becomes "A\B", while "A\\B" fails on its
// empty part. An empty path is accepted and means the root itself. Case is kept, and out is empty
// on failure.
bool normaliseKeyPath(std::wstring_view in, std::wstring& out)
{
    out.clear();
    while (!in.empty() && in.front() == L'\\') in.remove_prefix(1);
    while (!in.empty() && in.back() == L'\\') in.remove_suffix(1);
    if (in.size() > kMaxKeyPathLength) return false;
    std::size_t pos = 0;
    while (pos < in.size()) {
        std::size_t end = in.find(L'\\', pos);
        if (end == std::wstring_view::npos) end = in.size();
        const std::size_t length = end - pos;
        if (length == 0 || length > kMaxKeyNameLength) return false;
        pos = end + 1;
    }
    out.assign(in);
    return true;
}

// The empty result for other roots matters to parse(), which then matches no section and stores
// nothing.
const wchar_t* rootName(HKEY root)
{
    if (root == HKEY_LOCAL_MACHINE) return L"HKEY_LOCAL_MACHINE";
    if (root == HKEY_CURRENT_USER) return L"HKEY_CURRENT_USER";
    return L"";
}

// Finds just keys with an entry of their own; a parent known only through its subkeys gives null
// here, though hasKey reports it. Don't hold the pointer across createKey or deleteKey.
const RegKeyEntry* RegStore::findKey(std::wstring_view path) const
{
    for (const RegKeyEntry& key : m_keys)
        if (equalsFolded(key.path, path)) return &key;
    return nullptr;
}

// Returns the existing entry if there is one, with its first spelling. Parents get no entries, and
// the path is expected to be normalised already.
RegKeyEntry& RegStore::createKey(std::wstring_view path)
{
    for (RegKeyEntry& key : m_keys)
        if (equalsFolded(key.path, path)) return key;
    m_keys.push_back(RegKeyEntry{std::wstring(path), {}});
    return m_keys.back();
}

void RegStore::deleteKey(std::wstring_view path)
{
    std::wstring prefix(path);
    // The added backslash limits the prefix match to real subkeys: deleting "Soft" removes
    // "Soft\A" but not "Software".
    prefix.push_back(L'\\');
    std::erase_if(m_keys, [&](const RegKeyEntry& key) {
        return path.empty() || equalsFolded(key.path, path) || startsWithFolded(key.path, prefix);
    });
}

// A key also exists when something lies below it: an entry "A\B" makes "A" present. The root is
// present even in an empty store.
bool RegStore::hasKey(std::wstring_view path) const
{
    if (path.empty()) return true;
    std::wstring prefix(path);
    prefix.push_back(L'\\');
    for (const RegKeyEntry& key : m_keys)
        if (equalsFolded(key.path, path) || startsWithFolded(key.path, prefix)) return true;
    return false;
}

const RegValueEntry* RegStore::findValue(const RegKeyEntry& key, std::wstring_view name)
{
    for (const RegValueEntry& value : key.values)
        if (equalsFolded(value.name, name)) return &value;
    return nullptr;
}

// A value name occurs once per key: a repeat replaces type and data but keeps the entry's place
// and spelling.
void RegStore::setValue(RegKeyEntry& key, std::wstring_view name, const RegistryValue& value)
{
    for (RegValueEntry& entry : key.values) {
        if (equalsFolded(entry.name, name)) {
            entry.value = value;
            return;
        }
    }
    key.values.push_back(RegValueEntry{std::wstring(name), value});
}

void RegStore::deleteValue(RegKeyEntry& key, std::wstring_view name)
{
    std::erase_if(key.values, [&](const RegValueEntry& entry) { return equalsFolded(entry.name, name); });
}

// Replaces the whole store rather than merging into it. On failure the store is emptied again, so
// that no settings from the lines before the error remain.
bool parseRegFile(std::string_view text, HKEY root, RegStore& store, std::string& error)
{
    store = RegStore();
    Parser parser;
    if (!parser.parse(text, root, store)) {
        store = RegStore();
        error = parser.error;
        return false;
    }
    error.clear();
    return true;
}

std::string formatRegFile(const RegStore& store, HKEY root)
{
    std::string rootText;
    wideToUtf8(rootName(root), rootText);
    std::string out = "REGEDIT4\n";
    for (const RegKeyEntry& key : store.keys()) {
        std::string path;
        if (!wideToUtf8(key.path, path)) continue;
        out += "\n[" + rootText + "\\" + path + "]\n";
        for (const RegValueEntry& entry : key.values) {
            std::string name;
            if (!wideToUtf8(entry.name, name)) continue;
            if (name.empty()) {
                out += "@";
            } else {
                appendQuoted(name, out);
            }
            out += "=";
            const RegistryValue& v = entry.value;
            std::string text;
            char buffer[16];
            // Readable forms are used only when they reproduce the data exactly; a REG_DWORD that
            // isn't four bytes long, for example, falls through to hex with its type.
            if (v.type == REG_SZ && stringDataAsText(v.data, text)) {
                appendQuoted(text, out);
            } else if (v.type == REG_DWORD && v.data.size() == 4) {
                const DWORD d = static_cast<DWORD>(v.data[0]) | (static_cast<DWORD>(v.data[1]) << 8) |
                                (static_cast<DWORD>(v.data[2]) << 16) | (static_cast<DWORD>(v.data[3]) << 24);
                // The longest texts, "dword:" with eight digits and "hex(ffffffff):", take 14
                // characters and a NUL, which fits the 16 bytes.
                std::snprintf(buffer, sizeof(buffer), "dword:%08x", static_cast<unsigned>(d));
                out += buffer;
            } else {
                if (v.type == REG_BINARY) {
                    out += "hex:";
                } else {
                    std::snprintf(buffer, sizeof(buffer), "hex(%x):", static_cast<unsigned>(v.type));
                    out += buffer;
                }
                for (std::size_t i = 0; i < v.data.size(); ++i) {
                    std::snprintf(buffer, sizeof(buffer), "%02x", v.data[i]);
                    out += buffer;
                    if (i + 1 < v.data.size()) {
                        out += ",";
                        // Breaks after 24 bytes, at i = 23, 47 and so on. Being inside the comma
                        // branch, it never follows the last byte, where a continuation would
                        // swallow the next line.
                        if (i % 24 == 23) out += "\\\n  ";
                    }
                }
            }
            out += "\n";
        }
    }
    return out;
}

}  // namespace scframework::platform::posix
