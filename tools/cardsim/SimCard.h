// The simulated ISO/IEC 7816-4 card: a file system, a command dispatch table, and T=0 / T=1 transport behaviour.
// Later features add commands with registerCommand and keep their state next to the card's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessel::cardsim {

using ByteVector = std::vector<uint8_t>;

/// A parsed command APDU (short or extended form).
struct Command
{
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    ByteVector data;
    size_t ne = 0;  // 0 = no Le field; 256 / 65536 for Le 00 / 00 00
    bool hasLe = false;
};

/// Parses command bytes; nothing when the length fields do not add up.
std::optional<Command> parseCommand(const ByteVector& bytes);

struct Response
{
    ByteVector data;
    uint16_t sw = 0x9000;
    static Response status(uint16_t sw) { return Response{{}, sw}; }
};

/// A file of the card's file system.
struct SimFile
{
    enum class Kind { DF, EF };
    Kind kind = Kind::EF;
    uint16_t fid = 0;
    ByteVector aid;   // DF name, may be empty
    uint8_t sfi = 0;  // short EF identifier, 0 = none
    ByteVector data;  // transparent EF body
    SimFile* parent = nullptr;
    std::vector<std::unique_ptr<SimFile>> children;
};

class SimCard
{
public:
    enum class Protocol { T0, T1 };
    using Handler = std::function<Response(SimCard&, const Command&)>;

    SimCard();

    // ---- personalisation
    void setAtr(const ByteVector& atr) { m_atr = atr; }
    const ByteVector& atr() const { return m_atr; }
    void setProtocol(Protocol protocol) { m_protocol = protocol; }
    Protocol protocol() const { return m_protocol; }
    /// A UID makes the card's reader a contactless one: it answers GET DATA for the UID (FF CA 00 00, PC/SC
    /// part 3) with it. Without one the reader is a contact reader, which knows no class-FF command.
    void setContactlessUid(const ByteVector& uid) { m_uid = uid; }
    /// The reader's answer to a class-FF pseudo-command, as response bytes; the card never sees such a command.
    ByteVector readerCommand(const Command& c) const;
    SimFile& masterFile() { return *m_mf; }
    /// Adds a DF or EF under the DF at the path of file identifiers (the MF's 3F00 first); null on a bad path.
    SimFile* addFile(const std::vector<uint16_t>& parentPath, SimFile::Kind kind, uint16_t fid,
                     const ByteVector& data = {}, const ByteVector& aid = {}, uint8_t sfi = 0);
    /// Installs or replaces the handler of an instruction byte.
    void registerCommand(uint8_t ins, Handler handler) { m_handlers[ins] = std::move(handler); }
    /// The handler of an instruction byte (empty when none), so that a later feature can wrap it.
    Handler handler(uint8_t ins) const
    {
        const auto it = m_handlers.find(ins);
        return it == m_handlers.end() ? Handler() : it->second;
    }
    /// Adds a function that runs at every reset (security states of added commands drop there).
    void onReset(std::function<void()> hook) { m_resetHooks.push_back(std::move(hook)); }
    /// A layer around the transport (secure messaging): it gets each command's bytes and the plain processing.
    using TransportFilter =
        std::function<ByteVector(const ByteVector& command, const std::function<ByteVector(const ByteVector&)>& plain)>;
    void setTransportFilter(TransportFilter filter) { m_filter = std::move(filter); }

    // ---- card life
    /// Cold or warm reset: the MF is selected again and pending data dropped.
    void reset();
    /// One command in, one response out (the bytes as they travel over the transport protocol).
    ByteVector process(const ByteVector& commandBytes);
    /// The command dispatch, without transport rules (used by process and by ENVELOPE).
    Response execute(const Command& command);

    // ---- state the handlers use
    SimFile* currentDf() { return m_currentDf; }
    SimFile* currentEf() { return m_currentEf; }
    SimFile* findChild(SimFile* df, uint16_t fid) const;
    SimFile* findByAid(SimFile* df, const ByteVector& aid) const;
    SimFile* findBySfi(uint8_t sfi) const;
    static ByteVector fcp(const SimFile& file);

    /// Commands seen, as sent (for tests).
    const std::vector<ByteVector>& log() const { return m_log; }
    /// Appends every command, in hexadecimal one per line, to this file (empty: no file).
    void setCommandLogFile(const std::string& path) { m_logFile = path; }
    /// The n-th UPDATE BINARY (counted from 1) answers the status word instead of writing; 0: never.
    void failUpdateBinary(unsigned nth, uint16_t sw)
    {
        m_failUpdateAt = nth;
        m_failUpdateSw = sw;
    }
    /// A file through which a test asks for a refusal while the card runs, one simulator for many cases. Its first
    /// line that is not a comment ("#") reads "COMMAND NTH SW [FID...]": the NTH command of the kind ("updateBinary",
    /// "resize" or "createFile"), counted from the file's last change, answers SW (four hexadecimal digits) and does
    /// nothing; with FIDs only commands on those files count (the current EF, or the file CREATE FILE names). The
    /// file is read before each such command; a missing or empty file asks for nothing.
    void setFaultFile(const std::string& path) { m_faultFile = path; }
    /// True when this command, of `kind` on the file `fid`, is the one the fault file asks to refuse; `sw` is then
    /// its answer.
    bool refusesNow(const std::string& kind, uint16_t fid, uint16_t& sw);
    /// True once (then false) after the fault file took the card out of the reader: its status word PULL makes the
    /// command go unanswered and unperformed, as when the card leaves the reader just before it.
    bool takePulled()
    {
        const bool pulled = m_pulled;
        m_pulled = false;
        return pulled;
    }
    /// The same for the status word HOLD: the command is not performed, and its answer (6F00) waits until the
    /// test lets it go, so that the host can be killed between two commands.
    bool takeHeld()
    {
        const bool held = m_held;
        m_held = false;
        return held;
    }

    /// The nth command (counted from 1) that matches gets `answer` (data and status word, as sent) instead of
    /// being carried out: a card that answers once with garbage. A rule matches a command that starts with
    /// `command` (any when empty) while the EF at `file` (a path of file identifiers from the MF; any when
    /// empty) is the current one.
    struct SpoiledAnswer
    {
        std::vector<uint16_t> file;
        ByteVector command;
        unsigned nth = 1;
        ByteVector answer;
        unsigned seen = 0;
    };
    void spoilAnswer(SpoiledAnswer rule) { m_spoiled.push_back(std::move(rule)); }
    /// Reads the rules of the form above from a file before each command, so that a test re-arms them while the
    /// card stays in: whenever the file's content changes, its rules replace the file's earlier ones and count
    /// afresh. `parse` turns the file's text into rules; a missing file, or one that does not parse, asks for none.
    using SpoilRuleParser = std::function<bool(const std::string& text, std::vector<SpoiledAnswer>& rules)>;
    void setSpoilFile(const std::string& path, SpoilRuleParser parse)
    {
        m_spoilFile = path;
        m_spoilParser = std::move(parse);
    }

private:
    bool spoiled(const ByteVector& bytes, ByteVector& answer);
    void reloadSpoilFile();
    Response select(const Command& c);
    Response readBinary(const Command& c);
    Response updateBinary(const Command& c);
    Response getResponse(const Command& c);
    Response envelope(const Command& c);
    ByteVector finish(const Command& c, Response r);
    ByteVector processPlain(const ByteVector& commandBytes);

    std::unique_ptr<SimFile> m_mf;
    SimFile* m_currentDf = nullptr;
    SimFile* m_currentEf = nullptr;
    ByteVector m_atr;
    ByteVector m_uid;
    Protocol m_protocol = Protocol::T1;
    std::map<uint8_t, Handler> m_handlers;
    std::vector<std::function<void()>> m_resetHooks;
    TransportFilter m_filter;
    ByteVector m_pending;   // data waiting for GET RESPONSE (T=0)
    ByteVector m_envelope;  // ENVELOPE slices gathered so far
    ByteVector m_chain;     // data of chained command pieces gathered so far
    uint8_t m_chainIns = 0;
    std::vector<ByteVector> m_log;
    std::string m_logFile;
    unsigned m_failUpdateAt = 0;
    unsigned m_updates = 0;
    uint16_t m_failUpdateSw = 0x6581;
    std::string m_faultFile;
    std::string m_faultText;  // the fault file's content when it was last read
    unsigned m_faultCount = 0;
    bool m_pulled = false;
    bool m_held = false;
    std::vector<SpoiledAnswer> m_spoiled;
    std::string m_spoilFile;
    SpoilRuleParser m_spoilParser;
    std::string m_spoilText;  // the spoil file's content when it was last read
    std::vector<SpoiledAnswer> m_fileSpoiled;
};

}  // namespace tessel::cardsim
