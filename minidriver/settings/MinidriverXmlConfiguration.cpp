// Registration of every configuration key with its built-in default.
#include "minidriver/settings/MinidriverXmlConfiguration.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tessel::minidriver {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

enum class IntReading {
    Number,
    NotANumber,
    TrailingText,
    OutOfRange,
};

// How a member's text reads as a number: a whole decimal number with an optional sign and blanks around
// it reads as it is; the reader also takes a leading number with something after it, and gives 0 for a
// text without a leading number or one beyond 32 bits. Only the first kind needs no notice.
IntReading classifyInt(const std::string& text)
{
    size_t i = 0, end = text.size();
    while (i < end && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t digits = i;
    int64_t value = 0;
    bool tooLarge = false;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (!tooLarge) value = value * 10 + (text[i] - '0');
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) tooLarge = true;
    }
    if (i == digits) return IntReading::NotANumber;
    if (tooLarge || value > int64_t(std::numeric_limits<int32_t>::max()) + (negative ? 1 : 0))
        return IntReading::OutOfRange;
    while (i < end && isBlank(text[i])) ++i;
    return i == end ? IntReading::Number : IntReading::TrailingText;
}

// The value as a log line may show it: control characters escaped, long texts cut.
std::string shown(const std::string& text)
{
    constexpr size_t kMaxShown = 64;
    std::string out;
    for (size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kMaxShown) out += "...";
    return out;
}

std::string names(std::span<const NamedNumber> list)
{
    std::string out;
    for (const NamedNumber& n : list) out += (out.empty() ? "" : ", ") + std::string(n.name);
    return out;
}

}  // namespace

int numberOfName(const std::string& text, std::span<const NamedNumber> names)
{
    for (const NamedNumber& n : names)
        if (text == n.name) return n.number;
    return 0;
}

std::vector<std::string> MinidriverXmlConfiguration::checkValues(const std::string& path)
{
    std::vector<std::string> notices;
    const std::string where = "Configuration file " + path + ": ";
    // A number that does not read whole keeps its text: the key has the value the reader gives it (the
    // leading number, else 0), which the notice names.
    auto checkInt = [&](const char* key, const xmls::xInt& member) {
        const IntReading reading = classifyInt(member.text);
        if (reading == IntReading::Number) return;
        const char* why = reading == IntReading::OutOfRange     ? "out of range"
                          : reading == IntReading::TrailingText ? "not a whole number"
                                                                : "not a number";
        notices.push_back(where + key + " '" + shown(member.text) + "' is " + why + "; read as " +
                          std::to_string(member.value()));
    };
    auto checkBool = [&](const char* key, xmls::xBool& member) {
        std::string upper;
        for (char c : member.text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper == "TRUE" || upper == "FALSE") return;
        notices.push_back(where + key + " '" + shown(member.text) + "' is neither true nor false; read as false");
    };
    auto checkName = [&](const char* key, xmls::xString& member, const char* fallback,
                         std::span<const NamedNumber> list) {
        if (member.text.empty() || member.text == fallback || numberOfName(member.text, list) != 0) return;
        notices.push_back(where + key + " '" + shown(member.text) + "' names none of " + names(list) +
                          "; the default is used");
        member = std::string(fallback);
    };
    auto check = [&](const char* key, auto& member) {
        using Member = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<Member, xmls::xInt>) checkInt(key, member);
        if constexpr (std::is_same_v<Member, xmls::xBool>) checkBool(key, member);
    };
#define TESSEL_CHECK_KEY(kind, name, def) check(#name, name);
    TESSEL_CONFIG_KEYS_BEFORE_SERVICES(TESSEL_CHECK_KEY)
    TESSEL_CONFIG_KEYS_AFTER_SERVICES(TESSEL_CHECK_KEY)
#undef TESSEL_CHECK_KEY
    checkName("PACECredential", PACECredential, "", kPaceCredentialNames);
    checkName("SMMode", SMMode, "", kSmModeNames);
    checkName("SerialNumberOrigin", SerialNumberOrigin, "Default", kSerialNumberOriginNames);
    checkName("SerialNumberFormat", SerialNumberFormat, "Unknown", kSerialNumberFormatNames);
    return notices;
}

Service::Service()
{
    className = "Service";
    version = "1.0";
    registerMember("FileName", FileName, "");
    registerMember("SHA", SHA, "");
}

MinidriverXmlConfiguration::MinidriverXmlConfiguration()
{
    registerMembers();
}

void MinidriverXmlConfiguration::registerMembers()
{
#define TESSEL_REGISTER_KEY(kind, name, def) registerMember(#name, name, "");
    TESSEL_CONFIG_KEYS_BEFORE_SERVICES(TESSEL_REGISTER_KEY)
    registerCollection("ServiceAsUserApp", ServiceAsUserApp);
    TESSEL_CONFIG_KEYS_AFTER_SERVICES(TESSEL_REGISTER_KEY)
#undef TESSEL_REGISTER_KEY

#define TESSEL_ASSIGN_DEFAULT(kind, name, def) name = def;
    TESSEL_CONFIG_KEYS_BEFORE_SERVICES(TESSEL_ASSIGN_DEFAULT)
    TESSEL_CONFIG_KEYS_AFTER_SERVICES(TESSEL_ASSIGN_DEFAULT)
#undef TESSEL_ASSIGN_DEFAULT
}

}  // namespace tessel::minidriver
