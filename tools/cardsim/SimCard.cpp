// The simulated card: command parsing, file system, SELECT / READ BINARY / UPDATE BINARY, GET RESPONSE, ENVELOPE.
#include "tools/cardsim/SimCard.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessel::cardsim {

// Simulates a smart card that takes command bytes and returns answer bytes. process logs a command
// and passes it, through the filter if one is set, to processPlain, which may return a spoilt
// answer or else parses the bytes, joins chained pieces and lets execute pick the handler by INS.
// finish then appends the status word or, over T=0, may park the data in m_pending for GET
// RESPONSE. The handlers share the current DF and EF, which SELECT sets and a short file
// identifier can move. parseCommand tells the APDU cases apart by total length.
std::optional<Command> parseCommand(const ByteVector& b)
{
    if (b.size() < 4) return std::nullopt;
    Command c;
    c.cla = b[0];
    c.ins = b[1];
    c.p1 = b[2];
    c.p2 = b[3];
    const size_t n = b.size();
    if (n == 4) return c;
    if (n == 5) {  // case 2 short
        c.hasLe = true;
        // An Le byte of 00 asks for the maximum, 256 bytes.
        c.ne = b[4] == 0 ? 256 : b[4];
        return c;
    }
    if (b[4] != 0) {  // short with data
        // The total length decides whether an Le follows: with Lc = 2, seven bytes mean data only
        // and eight mean data and Le. Other lengths are refused.
        const size_t lc = b[4];
        if (n == 5 + lc) {
            c.data.assign(b.begin() + 5, b.end());
            return c;
        }
        if (n == 6 + lc) {
            c.data.assign(b.begin() + 5, b.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
            c.hasLe = true;
            c.ne = b[n - 1] == 0 ? 256 : b[n - 1];
            return c;
        }
        return std::nullopt;
    }
    // extended: 00 then two bytes
    if (n == 7) {  // case 2 extended
        // 00 B0 00 00 00 01 2C asks for 0x012C = 300 bytes; 00 00 stands for 65536.
        const size_t le = (static_cast<size_t>(b[5]) << 8) | b[6];
        c.hasLe = true;
        c.ne = le == 0 ? 65536 : le;
        return c;
    }
    // Six bytes with a zero fifth byte fit neither the short nor the extended form.
    if (n < 7) return std::nullopt;
    const size_t lc = (static_cast<size_t>(b[5]) << 8) | b[6];
    if (lc == 0) return std::nullopt;
    if (n == 7 + lc) {
        c.data.assign(b.begin() + 7, b.end());
        return c;
    }
    if (n == 9 + lc) {
        c.data.assign(b.begin() + 7, b.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
        const size_t le = (static_cast<size_t>(b[n - 2]) << 8) | b[n - 1];
        c.hasLe = true;
        c.ne = le == 0 ? 65536 : le;
        return c;
    }
    return std::nullopt;
}

SimCard::SimCard() : m_mf(std::make_unique<SimFile>())
{
    m_mf->kind = SimFile::Kind::DF;
    m_mf->fid = 0x3F00;
    // Starts at the MF. select replaces this pointer only with a file it has found, so the
    // handlers use it without a null check.
    m_currentDf = m_mf.get();
    m_atr = {0x3B, 0x8C, 0x80, 0x01, 'T', 'e', 's', 's', 'e', 'l', ' ', 'S', 'i', 'm', ' ', '1', 0x00};
    registerCommand(0xA4, [](SimCard& card, const Command& c) { return card.select(c); });
    registerCommand(0xB0, [](SimCard& card, const Command& c) { return card.readBinary(c); });
    registerCommand(0xB1, [](SimCard& card, const Command& c) { return card.readBinary(c); });
    registerCommand(0xD6, [](SimCard& card, const Command& c) { return card.updateBinary(c); });
    registerCommand(0xD7, [](SimCard& card, const Command& c) { return card.updateBinary(c); });
    registerCommand(0xC0, [](SimCard& card, const Command& c) { return card.getResponse(c); });
    registerCommand(0xC2, [](SimCard& card, const Command& c) { return card.envelope(c); });
}

// Walks from the MF down the parent path and returns null if a step is missing or not a DF, or if
// the identifier is already taken there. The parent's children list owns the new file; the
// returned pointer and the file's parent link are plain pointers into the tree.
SimFile* SimCard::addFile(const std::vector<uint16_t>& parentPath, SimFile::Kind kind, uint16_t fid,
                          const ByteVector& data, const ByteVector& aid, uint8_t sfi)
{
    if (parentPath.empty() || parentPath[0] != 0x3F00) return nullptr;
    SimFile* df = m_mf.get();
    for (size_t i = 1; i < parentPath.size(); ++i) {
        df = findChild(df, parentPath[i]);
        if (!df || df->kind != SimFile::Kind::DF) return nullptr;
    }
    if (findChild(df, fid)) return nullptr;
    auto file = std::make_unique<SimFile>();
    file->kind = kind;
    file->fid = fid;
    file->data = data;
    file->aid = aid;
    file->sfi = sfi;
    file->parent = df;
    df->children.push_back(std::move(file));
    return df->children.back().get();
}

// Drops the selection and the half-finished exchanges: waiting answer data, enveloped bytes and
// chained pieces. File contents and the fault counters are not touched here, so an "nth" count
// runs on across a reset. The hooks run last and see the cleared state.
void SimCard::reset()
{
    m_currentDf = m_mf.get();
    m_currentEf = nullptr;
    m_pending.clear();
    m_envelope.clear();
    m_chain.clear();
    for (const auto& hook : m_resetHooks) hook();
}

SimFile* SimCard::findChild(SimFile* df, uint16_t fid) const
{
    if (!df) return nullptr;
    for (auto& child : df->children)
        if (child->fid == fid) return child.get();
    return nullptr;
}

// Searches the tree depth first, with a DF tested before its children. The AID must match in full,
// so a shortened AID finds nothing, and DFs without an AID are passed over.
SimFile* SimCard::findByAid(SimFile* df, const ByteVector& aid) const
{
    if (!df) return nullptr;
    if (df->kind == SimFile::Kind::DF && !df->aid.empty() && df->aid == aid) return df;
    for (auto& child : df->children)
        if (SimFile* found = findByAid(child.get(), aid)) return found;
    return nullptr;
}

SimFile* SimCard::findBySfi(uint8_t sfi) const
{
    if (!m_currentDf) return nullptr;
    for (auto& child : m_currentDf->children)
        if (child->kind == SimFile::Kind::EF && child->sfi == sfi) return child.get();
    return nullptr;
}

ByteVector SimCard::fcp(const SimFile& file)
{
    ByteVector content;
    if (file.kind == SimFile::Kind::EF) {
        // Number of data bytes (ISO/IEC 7816-4 tag 80): two bytes, three for a file above 64 KiB.
        const size_t size = std::min<size_t>(file.data.size(), 0xFFFFFF);
        // A file of 300 bytes gives 80 02 01 2C.
        if (size > 0xFFFF)
            content.insert(content.end(), {0x80, 0x03, static_cast<uint8_t>(size >> 16),
                                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
        else
            content.insert(content.end(), {0x80, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
        content.insert(content.end(), {0x82, 0x01, 0x01});
    } else {
        content.insert(content.end(), {0x82, 0x01, 0x38});
    }
    content.insert(content.end(), {0x83, 0x02, static_cast<uint8_t>(file.fid >> 8), static_cast<uint8_t>(file.fid)});
    // The AID limit also keeps the whole content short: a DF reaches at most 28 bytes, so the
    // single length byte after 62 is enough.
    if (file.kind == SimFile::Kind::DF && !file.aid.empty() && file.aid.size() <= 16) {
        content.push_back(0x84);
        content.push_back(static_cast<uint8_t>(file.aid.size()));
        content.insert(content.end(), file.aid.begin(), file.aid.end());
    }
    // The short identifier sits in the upper five bits of its byte: 1 is written as 08.
    if (file.sfi) content.insert(content.end(), {0x88, 0x01, static_cast<uint8_t>(file.sfi << 3)});
    ByteVector out;
    out.reserve(content.size() + 2);
    out.push_back(0x62);
    out.push_back(static_cast<uint8_t>(content.size()));
    for (uint8_t b : content) out.push_back(b);
    return out;
}

Response SimCard::select(const Command& c)
{
    SimFile* target = nullptr;
    const ByteVector& d = c.data;
    auto fidAt = [&](size_t i) { return static_cast<uint16_t>((d[i] << 8) | d[i + 1]); };
    switch (c.p1) {
        case 0x00:
            if (d.empty() || (d.size() == 2 && fidAt(0) == 0x3F00)) {
                target = m_mf.get();
            } else if (d.size() == 2) {
                target = findChild(m_currentDf, fidAt(0));
                // Falls back to the files next to the current DF, so a sibling can be selected
                // without going up first.
                if (!target && m_currentDf->parent) target = findChild(m_currentDf->parent, fidAt(0));
            }
            break;
        case 0x01:
            if (d.size() == 2) target = findChild(m_currentDf, fidAt(0));
            // findChild compares identifiers alone, so the kind P1 asks for is checked afterwards.
            if (target && target->kind != SimFile::Kind::DF) target = nullptr;
            break;
        case 0x02:
            if (d.size() == 2) target = findChild(m_currentDf, fidAt(0));
            if (target && target->kind != SimFile::Kind::EF) target = nullptr;
            break;
        case 0x03:
            // At the MF there is no parent, and the MF is selected again.
            target = m_currentDf->parent ? m_currentDf->parent : m_mf.get();
            break;
        case 0x04:
            target = findByAid(m_mf.get(), d);
            break;
        case 0x08:
        case 0x09: {
            if (d.empty() || d.size() % 2 != 0) return Response::status(0x6A87);
            // 3F00 is reserved for the MF: a path that begins with it starts there whatever P1 says, as on the
            // cards of the family whose applet selects every path from the MF with P1 09.
            const bool fromMaster = c.p1 == 0x08 || fidAt(0) == 0x3F00;
            SimFile* df = fromMaster ? m_mf.get() : m_currentDf;
            size_t i = 0;
            // The leading 3F00 is the starting point itself and is skipped. 3F00 5015 5031 thus
            // begins at the MF and looks up 5015, then 5031 inside it; a missing step leaves
            // target null and ends the loop.
            if (fidAt(0) == 0x3F00) i = 2;
            target = df;
            for (; i < d.size() && target; i += 2) target = findChild(target, fidAt(i));
            break;
        }
        default:
            return Response::status(0x6A86);
    }
    // Nothing has been changed up to here, so a failed SELECT keeps the previous selection.
    if (!target) return Response::status(0x6A82);
    if (target->kind == SimFile::Kind::DF) {
        m_currentDf = target;
        m_currentEf = nullptr;
    } else {
        // Selecting an EF also makes its DF current, and later lookups by short identifier search
        // that DF.
        m_currentDf = target->parent;
        m_currentEf = target;
    }
    // These two bits of P2 choose the answer: 0C asks for no data, 00 for the FCI, and the other
    // values get the FCP under tag 62.
    const uint8_t responseType = c.p2 & 0x0C;
    if (responseType == 0x0C) return Response::status(0x9000);
    ByteVector answer = fcp(*target);
    if (responseType == 0x00) {  // FCI: the FCP content inside 6F
        answer[0] = 0x6F;
    }
    return Response{answer, 0x9000};
}

Response SimCard::readBinary(const Command& c)
{
    SimFile* ef = m_currentEf;
    size_t offset = 0;
    // With the top bit of P1 set, the low five bits are a short file identifier in the current DF.
    if (c.p1 & 0x80) {
        ef = findBySfi(c.p1 & 0x1F);
        if (!ef) return Response::status(0x6A82);
    }
    if (c.ins == 0xB0) {
        // P1 P2 = 01 2C reads at offset 300 of the current EF; 81 10 reads at offset 16 of the EF
        // with short identifier 1.
        offset = (c.p1 & 0x80) ? c.p2 : ((static_cast<size_t>(c.p1 & 0x7F) << 8) | c.p2);
    } else {
        // The odd INS carries its offset in the data as tag 54 with one to three bytes: 54 02 01
        // 2C is offset 300.
        if (c.data.size() < 3 || c.data[0] != 0x54 || c.data[1] < 1 || c.data[1] > 3 || c.data.size() < 2u + c.data[1])
            return Response::status(0x6A80);
        for (size_t i = 0; i < c.data[1]; ++i) offset = (offset << 8) | c.data[2 + i];
    }
    if (!ef || ef->kind != SimFile::Kind::EF) return Response::status(0x6986);
    // The EF becomes current before the offset is checked, so it stays selected even when the read
    // ends in 6B00.
    if (c.p1 & 0x80) {
        m_currentEf = ef;
    }
    // An offset equal to the file size passes and leaves zero bytes available; only a larger one
    // is refused.
    if (offset > ef->data.size()) return Response::status(0x6B00);
    const size_t available = ef->data.size() - offset;
    // Over T=0 a command with data carries no Le: the card answers what it has, up to 256 bytes (61xx).
    const size_t wanted = c.hasLe ? c.ne : (m_protocol == Protocol::T0 && !c.data.empty() ? 256 : 0);
    // With ten bytes left and Le = 256 the answer is 6C0A and no data, and the reader repeats the
    // command with Le = 10. Over T=1 the same read returns the ten bytes with 6282.
    if (m_protocol == Protocol::T0 && c.hasLe && wanted > available && available < 256 && c.ins == 0xB0)
        return Response::status(static_cast<uint16_t>(0x6C00 | available));  // the right Le
    const size_t n = std::min(available, wanted);
    ByteVector out(ef->data.begin() + static_cast<std::ptrdiff_t>(offset),
                   ef->data.begin() + static_cast<std::ptrdiff_t>(offset + n));
    return Response{out, static_cast<uint16_t>(n < wanted ? 0x6282 : 0x9000)};
}

// Reads its rule from the fault file on each call, so a test can change it while the card runs.
// The first line that is neither empty nor starts with # counts: command name, nth, four
// characters of status, then optional file identifiers. A line that does not fit this form refuses
// nothing.
bool SimCard::refusesNow(const std::string& kind, uint16_t fid, uint16_t& sw)
{
    if (m_faultFile.empty()) return false;
    std::ifstream in(m_faultFile, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    // A changed text is a new rule, so counting starts again from zero.
    if (text.str() != m_faultText) {
        m_faultText = text.str();
        m_faultCount = 0;
    }
    std::string line;
    while (std::getline(text, line) && (line.empty() || line[0] == '#')) {
    }
    std::istringstream fields(line);
    std::string command, swText;
    unsigned nth = 0;
    if (!(fields >> command >> nth >> swText) || command != kind || nth == 0 || swText.size() != 4) return false;
    bool counted = true;
    std::string file;
    if (fields >> file) {
        // When identifiers are listed, only commands on those files count towards nth.
        counted = false;
        do {
            counted |= std::strtoul(file.c_str(), nullptr, 16) == fid;
        } while (fields >> file);
    }
    // With "updateBinary 2 6581 5031" the first update of 5031 passes, the second is refused with
    // 6581 and the third passes again.
    if (!counted || ++m_faultCount != nth) return false;
    // Two words may stand in place of a status: they set m_pulled or m_held, and the command
    // itself ends with 6F00.
    if (swText == "PULL" || swText == "HOLD") {
        (swText == "PULL" ? m_pulled : m_held) = true;
        sw = 0x6F00;
        return true;
    }
    sw = static_cast<uint16_t>(std::strtoul(swText.c_str(), nullptr, 16));
    return true;
}

Response SimCard::updateBinary(const Command& c)
{
    // Counts each UPDATE BINARY that arrives, whatever its file and even if it would fail later,
    // and refuses the chosen one before anything is written. Zero switches this off.
    if (m_failUpdateAt != 0 && ++m_updates == m_failUpdateAt) return Response::status(m_failUpdateSw);
    SimFile* ef = m_currentEf;
    if (c.p1 & 0x80) {
        ef = findBySfi(c.p1 & 0x1F);
        if (!ef) return Response::status(0x6A82);
    }
    // Asked once the target EF is known, but before the data is parsed, so malformed updates count
    // too.
    if (uint16_t sw = 0; ef && refusesNow("updateBinary", ef->fid, sw)) return Response::status(sw);
    size_t offset = 0;
    ByteVector body;
    if (c.ins == 0xD6) {
        offset = (c.p1 & 0x80) ? c.p2 : ((static_cast<size_t>(c.p1 & 0x7F) << 8) | c.p2);
        body = c.data;
    } else {
        // 54 L offset, then 53 L data
        const ByteVector& d = c.data;
        if (d.size() < 4 || d[0] != 0x54 || d[1] < 1 || d[1] > 3 || d.size() < 2u + d[1])
            return Response::status(0x6A80);
        for (size_t i = 0; i < d[1]; ++i) offset = (offset << 8) | d[2 + i];
        size_t p = 2u + d[1];
        if (p + 2 > d.size() || d[p] != 0x53) return Response::status(0x6A80);
        // Lengths below 80 stand in this byte; 81 and 82 announce one or two length bytes, so 53
        // 82 01 00 is followed by 256 bytes of data.
        size_t len = d[p + 1];
        size_t head = 2;
        if (len == 0x81 && p + 3 <= d.size()) {
            len = d[p + 2];
            head = 3;
        } else if (len == 0x82 && p + 4 <= d.size()) {
            len = (static_cast<size_t>(d[p + 2]) << 8) | d[p + 3];
            head = 4;
        } else if (len >= 0x80) {
            return Response::status(0x6A80);
        }
        // The data object must end exactly where the command ends; missing or trailing bytes are
        // refused.
        if (p + head + len != d.size()) return Response::status(0x6A80);
        body.assign(d.begin() + static_cast<std::ptrdiff_t>(p + head), d.end());
    }
    if (!ef || ef->kind != SimFile::Kind::EF) return Response::status(0x6986);
    // A write never grows the file: in a file of 256 bytes, six bytes at offset 250 fit and seven
    // give 6A84 with nothing written.
    if (offset + body.size() > ef->data.size()) return Response::status(0x6A84);
    std::copy(body.begin(), body.end(), ef->data.begin() + static_cast<std::ptrdiff_t>(offset));
    // The EF becomes current only after a successful write, unlike in readBinary, where a failed
    // offset check still moves it.
    m_currentEf = ef;
    return Response::status(0x9000);
}

Response SimCard::getResponse(const Command& c)
{
    if (m_pending.empty()) return Response::status(0x6985);
    const size_t wanted = c.hasLe ? c.ne : 256;
    const size_t n = std::min(wanted, m_pending.size());
    Response r{ByteVector(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n)), 0x9000};
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
    // Tells how much is still waiting: after 256 of 300 bytes the status is 612C. More than 255
    // left is shown as 6100, since the count has one byte.
    if (!m_pending.empty()) r.sw = static_cast<uint16_t>(0x6100 | (m_pending.size() > 255 ? 0 : m_pending.size()));
    return r;
}

Response SimCard::envelope(const Command& c)
{
    if (!c.data.empty()) {
        // The limit bounds what can be gathered; going over it throws away the pieces received so
        // far.
        if (m_envelope.size() + c.data.size() > 70000) {
            m_envelope.clear();
            return Response::status(0x6700);
        }
        m_envelope.insert(m_envelope.end(), c.data.begin(), c.data.end());
        return Response::status(0x9000);
    }
    // The empty ENVELOPE ends the enveloped command: run it.
    const auto inner = parseCommand(m_envelope);
    // Emptied before the inner command is judged or run, so a bad one leaves no bytes behind for
    // the next ENVELOPE.
    m_envelope.clear();
    if (!inner) return Response::status(0x6700);
    // Goes straight to execute, so the spoil rules and chaining in processPlain see the ENVELOPE
    // and not the command inside it.
    return execute(*inner);
}

ByteVector SimCard::readerCommand(const Command& c) const
{
    if (m_uid.empty() || c.ins != 0xCA || c.p1 != 0x00 || c.p2 != 0x00) return {0x6E, 0x00};
    ByteVector out = m_uid;
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
}

Response SimCard::execute(const Command& command)
{
    if (command.cla == 0xFF) {
        // Reader pseudo-commands are not for the card.
        const ByteVector answer = readerCommand(command);
        const size_t n = answer.size();
        return Response{ByteVector(answer.begin(), answer.end() - 2),
                        static_cast<uint16_t>(answer[n - 2] << 8 | answer[n - 1])};
    }
    // The handler is found by INS alone; CLA plays no part in the lookup.
    auto it = m_handlers.find(command.ins);
    if (it == m_handlers.end()) return Response::status(0x6D00);
    return it->second(*this, command);
}

ByteVector SimCard::finish(const Command& c, Response r)
{
    ByteVector out;
    // GET RESPONSE is left out, or its data would be parked again without end. ENVELOPE is named
    // because the one that runs the inner command is empty, yet its answer must wait as well.
    if (m_protocol == Protocol::T0 && !r.data.empty() && c.ins != 0xC0 && (!c.data.empty() || c.ins == 0xC2)) {
        // T=0 case 4: the data waits for GET RESPONSE.
        m_pending = r.data;
        // 16 waiting bytes give 6110; more than 255 give 6100.
        const size_t n = m_pending.size() > 255 ? 0 : m_pending.size();
        out = {0x61, static_cast<uint8_t>(n)};
        return out;
    }
    out = r.data;
    out.push_back(static_cast<uint8_t>(r.sw >> 8));
    out.push_back(static_cast<uint8_t>(r.sw));
    return out;
}

ByteVector SimCard::process(const ByteVector& commandBytes)
{
    // Logged ahead of the filter, so the log shows the bytes as they were sent.
    m_log.push_back(commandBytes);
    if (!m_logFile.empty()) {
        // Opened and closed for each command, so the line is in the file before the command runs.
        // If the file cannot be opened, the command still runs.
        if (FILE* f = std::fopen(m_logFile.c_str(), "a")) {
            for (uint8_t b : commandBytes) std::fprintf(f, "%02X", b);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    // The filter gets processPlain as a callback and decides what plain command, if any, reaches
    // it.
    if (m_filter) return m_filter(commandBytes, [this](const ByteVector& plain) { return processPlain(plain); });
    return processPlain(commandBytes);
}

void SimCard::reloadSpoilFile()
{
    std::ifstream in(m_spoilFile, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    // Unchanged text keeps the parsed rules together with their counts; parsing again would
    // restart every nth.
    if (text.str() == m_spoilText) return;
    m_spoilText = text.str();
    m_fileSpoiled.clear();
    // A text that does not parse leaves no file rules at all, not the entries read before the
    // error.
    if (!m_spoilText.empty() && m_spoilParser && !m_spoilParser(m_spoilText, m_fileSpoiled)) m_fileSpoiled.clear();
}

bool SimCard::spoiled(const ByteVector& bytes, ByteVector& answer)
{
    std::vector<uint16_t> current;
    // Builds the path from the MF down, in the form of rule.file. It describes the EF that was
    // current before this command, and it is empty when none is selected, so a rule with a file
    // cannot match then.
    for (const SimFile* f = m_currentEf; f; f = f->parent) current.insert(current.begin(), f->fid);
    for (std::vector<SpoiledAnswer>* rules : {&m_spoiled, &m_fileSpoiled}) {
        for (SpoiledAnswer& rule : *rules) {
            // The rule's command is a prefix: 00B0 matches commands that start with these two
            // bytes, whatever their offset.
            const bool command = rule.command.size() <= bytes.size() &&
                                 std::equal(rule.command.begin(), rule.command.end(), bytes.begin());
            if (!command || (!rule.file.empty() && rule.file != current)) continue;
            // Each rule keeps its own count and fires once, at its nth match. A firing rule ends
            // the search, so rules after it do not count that command.
            if (++rule.seen != rule.nth) continue;
            answer = rule.answer;
            return true;
        }
    }
    return false;
}

ByteVector SimCard::processPlain(const ByteVector& commandBytes)
{
    if (!m_spoilFile.empty()) reloadSpoilFile();
    // A spoilt answer replaces the command: it is not run, so files, selection and waiting data
    // stay as they were.
    if (ByteVector answer; (!m_spoiled.empty() || !m_fileSpoiled.empty()) && spoiled(commandBytes, answer))
        return answer;
    ByteVector bytes = commandBytes;
    // Over T=0 a case-1 command travels as a 5-byte TPDU with P3 = 00.
    if (m_protocol == Protocol::T0 && bytes.size() == 5 && bytes[4] == 0 && bytes[1] != 0xB0 && bytes[1] != 0xC0 &&
        bytes[1] != 0xCA && bytes[1] != 0x84 && bytes[1] != 0xB1)
        bytes.resize(4);
    auto command = parseCommand(bytes);
    if (!command) return {0x67, 0x00};
    // Waiting data survives only until the next command other than GET RESPONSE.
    if (command->ins != 0xC0) m_pending.clear();
    // Command chaining (ISO/IEC 7816-4 clause 5.3.3): pieces with CLA bit 0x10 are gathered until the last one.
    if (command->cla & 0x10) {
        // A piece with another INS starts a new chain and drops the old one.
        if (!m_chain.empty() && m_chainIns != command->ins) m_chain.clear();
        if (m_chain.size() + command->data.size() > 70000) {
            m_chain.clear();
            return {0x67, 0x00};
        }
        m_chainIns = command->ins;
        m_chain.insert(m_chain.end(), command->data.begin(), command->data.end());
        return {0x90, 0x00};
    }
    if (!m_chain.empty()) {
        // The gathered pieces go in front of the last one's data, so the handler sees one command
        // with the last piece's P1, P2 and Le. If INS differs, the pieces are dropped and the
        // command runs alone.
        if (m_chainIns == command->ins) command->data.insert(command->data.begin(), m_chain.begin(), m_chain.end());
        m_chain.clear();
    }
    return finish(*command, execute(*command));
}

}  // namespace tessel::cardsim
