// Scenario files for the simulated card.
#include "tools/cardsim/Scenario.h"

#include "tools/cardsim/SimDeviceAuth.h"
#include "tools/cardsim/SimIas.h"
#include "tools/cardsim/SimPace.h"

#include "tools/cardsim/SimSecurity.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "scframework/core/StringUtils.h"

namespace tessel::cardsim {

namespace {

// Turns a JSON scenario into a personalised SimCard. loadScenarioFile reads the text and hands it
// to loadScenarioText, which applies protocol and ATR, then the applications, the faults and the
// files. The steps are joined by &&, so the first failure ends the load with its message in error,
// and what earlier steps set on the card stays set. textOf, parseHex and parsePath read the single
// members for the steps.
bool parseHex(const std::string& text, ByteVector& out)
{
    std::vector<unsigned char> bytes;
    if (!scframework::core::parseHexText(text, bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

// Only complete paths from the MF pass: "3F00/5015" gives {3F00, 5015}, while empty text, a part
// that is not two bytes long or a first part other than 3F00 returns false. On failure out may
// hold the parts read so far.
bool parsePath(const std::string& text, std::vector<uint16_t>& out)
{
    out.clear();
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, '/')) {
        ByteVector fid;
        if (!parseHex(part, fid) || fid.size() != 2) return false;
        out.push_back(static_cast<uint16_t>((fid[0] << 8) | fid[1]));
    }
    return !out.empty() && out[0] == 0x3F00;
}

// A missing member and one that is not a string both come back as empty text; callers that must
// tell them apart ask contains first, as is done for "atr".
std::string textOf(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Example for T=1 with "Tessel": six historical bytes give 3B 86 80 01 54 65 73 73 65 6C and the
// check byte 3F. With T=0 the same bytes follow 3B 06 and the ATR ends there.
ByteVector buildAtr(SimCard::Protocol protocol, const ByteVector& historical)
{
    // The low half of the second ATR byte counts the historical bytes in four bits, so what goes
    // past fifteen is cut off.
    const size_t k = std::min<size_t>(historical.size(), 15);
    ByteVector atr;
    if (protocol == SimCard::Protocol::T0) {
        atr = {0x3B, static_cast<uint8_t>(k)};
        atr.insert(atr.end(), historical.begin(), historical.begin() + static_cast<std::ptrdiff_t>(k));
        return atr;
    }
    // TD1 = 80 (TD2 follows), TD2 = 01 (T=1 only from here on), then the check byte.
    atr = {0x3B, static_cast<uint8_t>(0x80 | k), 0x80, 0x01};
    atr.insert(atr.end(), historical.begin(), historical.begin() + static_cast<std::ptrdiff_t>(k));
    uint8_t tck = 0;
    // The check byte is the XOR of what follows the initial 3B, so index 0 stays out of it.
    for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

namespace {

/// The protocol, the ATR (given, or built from the historical bytes) and the contactless identifier.
bool loadProtocolAndAtr(const nlohmann::json& root, SimCard& card, std::string& error)
{
    const std::string protocol = textOf(root, "protocol");
    if (protocol == "T=0")
        card.setProtocol(SimCard::Protocol::T0);
    else if (protocol.empty() || protocol == "T=1")
        card.setProtocol(SimCard::Protocol::T1);
    else {
        error = "unknown protocol " + protocol;
        return false;
    }
    ByteVector atr, historical;
    if (!parseHex(textOf(root, "historical"), historical) || historical.size() > 15) {
        error = "bad historical bytes";
        return false;
    }
    if (root.contains("atr")) {
        if (!parseHex(textOf(root, "atr"), atr) || atr.size() < 2 || atr.size() > 33) {
            error = "bad atr";
            return false;
        }
    } else {
        // Reads the protocol back from the card, so setProtocol has to run first.
        atr = buildAtr(card.protocol(), historical.empty() ? ByteVector{'T', 'e', 's', 's', 'e', 'l'} : historical);
    }
    card.setAtr(atr);
    if (root.contains("contactlessUid")) {
        ByteVector uid;
        if (!parseHex(textOf(root, "contactlessUid"), uid) || uid.empty() || uid.size() > 10) {
            error = "bad contactlessUid";
            return false;
        }
        card.setContactlessUid(uid);
    }
    return true;
}

/// The card applications of their own members: PINs and keys, PACE, device authentication, IAS-ECC.
bool installApplications(const std::string& text, SimCard& card, std::string& error)
{
    return installSecurityFromScenario(text, card, error) && installPaceFromScenario(text, card, error) &&
           installDeviceAuthFromScenario(text, card, error) && installIasFromScenario(text, card, error);
}

/// An array of spoil rules: {"file": "3F00/...", "command": "00B0", "nth": 1, "answer": "...9000"}.
bool parseSpoilRules(const nlohmann::json& rules, std::vector<SimCard::SpoiledAnswer>& out, std::string& error)
{
    out.clear();
    if (!rules.is_array()) {
        error = "spoilAnswers must be an array";
        return false;
    }
    for (const auto& r : rules) {
        SimCard::SpoiledAnswer rule;
        const std::string file = r.is_object() ? textOf(r, "file") : std::string();
        // is_object is tested ahead of the member reads. An empty "file" leaves rule.file empty,
        // which SimCard::spoiled takes as any file. The answer needs at least two bytes because it
        // is sent as it stands, status word included.
        if (!r.is_object() || (!file.empty() && !parsePath(file, rule.file)) ||
            !parseHex(textOf(r, "command"), rule.command) || !parseHex(textOf(r, "answer"), rule.answer) ||
            rule.answer.size() < 2 || (r.contains("nth") && !r["nth"].is_number_unsigned())) {
            error = "bad spoilAnswers entry";
            return false;
        }
        if (r.contains("nth")) rule.nth = r["nth"].get<unsigned>();
        out.push_back(std::move(rule));
    }
    return true;
}

/// The faults a test asks for: a failing UPDATE BINARY and answers spoilt on purpose.
bool loadFaults(const nlohmann::json& root, SimCard& card, std::string& error)
{
    card.setCommandLogFile(textOf(root, "commandLog"));
    card.setFaultFile(textOf(root, "faultFile"));
    if (root.contains("failUpdateBinary")) {
        const auto& fail = root["failUpdateBinary"];
        ByteVector sw;
        if (!fail.is_object() || !fail.contains("nth") || !fail["nth"].is_number_unsigned() ||
            !parseHex(textOf(fail, "sw"), sw) || sw.size() != 2) {
            error = "bad failUpdateBinary";
            return false;
        }
        card.failUpdateBinary(fail["nth"].get<unsigned>(), static_cast<uint16_t>(sw[0] << 8 | sw[1]));
    }
    if (root.contains("spoilAnswers")) {
        std::vector<SimCard::SpoiledAnswer> rules;
        // The whole array is parsed before the first rule reaches the card, so one bad entry adds
        // none of them.
        if (!parseSpoilRules(root["spoilAnswers"], rules, error)) return false;
        for (auto& rule : rules) card.spoilAnswer(std::move(rule));
    }
    const std::string spoilFile = textOf(root, "spoilFile");
    // The card runs this parser again when the spoil file's text changes, which keeps JSON out of
    // SimCard. The file holds the bare array, not an object with a spoilAnswers member, and the
    // local error text is dropped because the callback reports only true or false.
    if (!spoilFile.empty())
        card.setSpoilFile(spoilFile, [](const std::string& text, std::vector<SimCard::SpoiledAnswer>& rules) {
            std::string error;
            const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
            return !parsed.is_discarded() && parseSpoilRules(parsed, rules, error);
        });
    return true;
}

/// A file's contents: its data, grown to "size" with the fill byte (or a counting pattern without one).
bool fileContents(const nlohmann::json& f, const std::string& pathText, ByteVector& data, ByteVector& aid,
                  std::string& error)
{
    ByteVector fill;
    if (!parseHex(textOf(f, "data"), data) || !parseHex(textOf(f, "aid"), aid) || aid.size() > 16 ||
        !parseHex(textOf(f, "fill"), fill)) {
        error = "bad hex in " + pathText;
        return false;
    }
    if (!f.contains("size")) return true;
    if (!f["size"].is_number_unsigned() || f["size"].get<size_t>() > 65535) {
        error = "bad size for " + pathText;
        return false;
    }
    const size_t size = f["size"].get<size_t>();
    const uint8_t filler = fill.empty() ? 0 : fill[0];
    // The pattern counts by position in the file, not from the end of the data: two data bytes
    // with size 5 and no fill are followed by 02 03 04, and the count wraps after FF.
    for (size_t i = data.size(); i < size; ++i) data.push_back(static_cast<uint8_t>(filler + (fill.empty() ? i : 0)));
    // Matters when the data is longer than "size": four bytes with size 2 keep the first two.
    data.resize(size);
    return true;
}

/// One entry of "files": a DF or an EF under its path (the MF exists already).
bool loadFile(const nlohmann::json& f, SimCard& card, std::string& error)
{
    if (!f.is_object()) {
        error = "a file entry is not an object";
        return false;
    }
    const std::string pathText = textOf(f, "path");
    std::vector<uint16_t> path;
    if (!parsePath(pathText, path)) {
        error = "bad path " + pathText;
        return false;
    }
    // An entry for the MF alone is accepted and its other members are ignored, since SimCard's
    // constructor has made that file.
    if (path.size() == 1) return true;
    const std::string type = textOf(f, "type");
    const SimFile::Kind kind = type == "DF" ? SimFile::Kind::DF : SimFile::Kind::EF;
    if (type != "DF" && type != "EF") {
        error = "bad type for " + pathText;
        return false;
    }
    ByteVector data, aid;
    if (!fileContents(f, pathText, data, aid, error)) return false;
    // 0 stands for no short identifier: SimCard::fcp then leaves tag 88 out.
    uint8_t sfi = 0;
    if (f.contains("sfi")) {
        if (!f["sfi"].is_number_unsigned() || f["sfi"].get<unsigned>() > 30) {
            error = "bad sfi for " + pathText;
            return false;
        }
        sfi = static_cast<uint8_t>(f["sfi"].get<unsigned>());
    }
    // The last identifier names the new file and the rest becomes the parent path: 3F00/5015/5031
    // adds 5031 under {3F00, 5015}.
    const uint16_t fid = path.back();
    path.pop_back();
    // addFile returns null when the parent is absent or not a DF, or when the identifier is
    // already used there, so a DF must be listed before the files inside it.
    if (!card.addFile(path, kind, fid, data, aid, sfi)) {
        error = "cannot add " + pathText;
        return false;
    }
    return true;
}

bool loadFiles(const nlohmann::json& root, SimCard& card, std::string& error)
{
    const auto files = root.find("files");
    if (files == root.end()) return true;
    if (!files->is_array()) {
        error = "files must be an array";
        return false;
    }
    for (const auto& f : *files)
        if (!loadFile(f, card, error)) return false;
    return true;
}

}  // namespace

bool loadScenarioText(const std::string& text, SimCard& card, std::string& error)
{
    // With exceptions switched off, malformed text yields a discarded value instead of a throw.
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        error = "scenario is not a JSON object";
        return false;
    }
    return loadProtocolAndAtr(root, card, error) && installApplications(text, card, error) &&
           loadFaults(root, card, error) && loadFiles(root, card, error);
}

bool loadScenarioFile(const std::string& path, SimCard& card, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return loadScenarioText(ss.str(), card, error);
}

}  // namespace tessel::cardsim
