// The simulated card's PACE and secure messaging through OpenPACE's PICC context.
#include "tools/cardsim/SimPace.h"

#include <eac/eac.h>
#include <eac/pace.h>
#include <openssl/buffer.h>
#include <openssl/objects.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace tessel::cardsim {

namespace {

// Lets a unique_ptr own a libeac or OpenSSL buffer, so that the many early returns below free it.
// BUF_MEM_free takes null, so an empty Buf needs no test.
struct BufFree
{
    void operator()(BUF_MEM* b) const { BUF_MEM_free(b); }
};
using Buf = std::unique_ptr<BUF_MEM, BufFree>;

// Copies the bytes into a new buffer that the caller owns. A null result means that memory ran
// out; empty input gives a valid buffer of length 0, so callers can tell the two apart.
Buf bufOf(const ByteVector& v)
{
    BUF_MEM* b = BUF_MEM_new();
    if (!b) return Buf();
    if (!v.empty()) {
        if (!BUF_MEM_grow(b, v.size())) {
            BUF_MEM_free(b);
            return Buf();
        }
        std::copy(v.begin(), v.end(), reinterpret_cast<uint8_t*>(b->data));
    }
    b->length = v.size();
    return Buf(b);
}

// Null gives an empty vector, just as an empty buffer does. Where a failed libeac call must be
// told from an empty result, the caller tests the Buf before coming here.
ByteVector bytesOf(const BUF_MEM* b)
{
    if (!b || !b->data) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(b->data);
    return ByteVector(p, p + b->length);
}

// Writes the shortest length form: 100 bytes give 64, 200 give 81 C8, 300 give 82 01 2C. The value
// must fit the two length bytes, so 65535 bytes at most.
void appendTlv(ByteVector& out, uint8_t tag, const ByteVector& value)
{
    out.push_back(tag);
    const size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), value.begin(), value.end());
}

ByteVector tlv(uint8_t tag, const ByteVector& value)
{
    ByteVector out;
    appendTlv(out, tag, value);
    return out;
}

/// A flat TLV walk of one level; false when the lengths do not add up.
bool walk(const ByteVector& data, size_t from, size_t to, std::vector<std::pair<uint16_t, ByteVector>>& out)
{
    size_t i = from;
    while (i < to) {
        uint16_t tag = data[i++];
        // Low five bits all set announce a second tag byte: 7F 49 becomes 0x7F49, while 87 stays
        // 0x87.
        if ((tag & 0x1F) == 0x1F) {
            if (i >= to) return false;
            tag = static_cast<uint16_t>((tag << 8) | data[i++]);
        }
        if (i >= to) return false;
        size_t length = data[i++];
        if (length == 0x81) {
            if (i >= to) return false;
            length = data[i++];
        } else if (length == 0x82) {
            if (i + 1 >= to) return false;
            length = (static_cast<size_t>(data[i]) << 8) | data[i + 1];
            i += 2;
        } else if (length > 0x80) {
            return false;
        }
        // Compared with the bytes left, as i never passes `to` here and the subtraction cannot
        // wrap. Without this test the copy below would read past the end of the data.
        if (length > to - i) return false;
        out.emplace_back(tag, ByteVector(data.begin() + static_cast<std::ptrdiff_t>(i),
                                         data.begin() + static_cast<std::ptrdiff_t>(i + length)));
        i += length;
    }
    return true;
}

/// The content of the 7C template; nothing when the data are not one.
std::optional<std::vector<std::pair<uint16_t, ByteVector>>> dynamicAuthenticationData(const ByteVector& data)
{
    std::vector<std::pair<uint16_t, ByteVector>> outer, inner;
    // Exactly one 7C object is accepted, with nothing after it. An empty template (7C 00) is still
    // a success with an empty list, which the first step of GENERAL AUTHENTICATE relies on.
    if (!walk(data, 0, data.size(), outer) || outer.size() != 1 || outer[0].first != 0x7C) return std::nullopt;
    if (!walk(outer[0].second, 0, outer[0].second.size(), inner)) return std::nullopt;
    return inner;
}

// ISO 7816-4 padding: 80, then zeros up to the block size. At least one byte is added, so with
// blocks of 16 a 4-byte header becomes 16 bytes and 16 bytes of data become 32.
ByteVector pad(const ByteVector& data, size_t block)
{
    ByteVector out = data;
    out.push_back(0x80);
    while (out.size() % block) out.push_back(0x00);
    return out;
}

// The content bytes of a dotted OID without tag and length, the form MSE:Set AT carries under tag
// 80. Empty when OpenSSL cannot parse the text; names are not accepted, only numbers.
ByteVector oidContent(const std::string& dotted)
{
    ASN1_OBJECT* o = OBJ_txt2obj(dotted.c_str(), 1);
    if (!o) return {};
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_OBJECT(o, &der);
    ByteVector out;
    // Skips the tag and a single length byte, which holds for content of up to 127 bytes.
    if (n > 2) out.assign(der + 2, der + n);
    OPENSSL_free(der);
    ASN1_OBJECT_free(o);
    return out;
}

// The shortest big-endian DER INTEGER of a number from 0 up: 13 gives 02 01 0D. The loop runs at
// least once, so that 0 still gets its one content byte.
ByteVector derInteger(int v)
{
    ByteVector content;
    do {
        content.insert(content.begin(), static_cast<uint8_t>(v & 0xFF));
        v >>= 8;
    } while (v);
    // A set top bit would make the number negative in DER, so 128 is written 02 02 00 80.
    if (content[0] & 0x80) content.insert(content.begin(), 0);
    return tlv(0x02, content);
}

// The card's side of PACE and of the session it opens. Commands enter through filter(): MSE:Set AT
// picks the secret and a fresh libeac context, four GENERAL AUTHENTICATE steps counted by m_step
// agree on the keys, and from then on protected commands are unwrapped, run by the card's plain
// handlers and their answers wrapped again. One context serves both the key agreement and the
// session, so a new MSE:Set AT discards the keys of the earlier session.
class SimPace
{
public:
    // Builds no context and does not check the protocol. init() must succeed before filter() gets
    // commands, since it fills the OID bytes that MSE:Set AT compares.
    SimPace(SimCard& card, ByteVector cardAccess, std::string protocol, std::map<int, std::string> secrets,
            bool required, std::set<int> refusedParameterIds)
        : m_card(card),
          m_cardAccess(std::move(cardAccess)),
          m_protocol(std::move(protocol)),
          m_secrets(std::move(secrets)),
          m_bRequired(required),
          m_refusedParameterIds(std::move(refusedParameterIds))
    {
    }
    ~SimPace() { drop(); }

    /// A test's file for the secrets of each run (the nonce, the shared secret and the session keys), so that it
    /// can look for them where the terminal must not leave them; no file, nothing written.
    void setSecretsLog(std::string path) { m_secretsLog = std::move(path); }

    bool init(std::string& error)
    {
        // libeac's set-up is for the whole process, while a process may hold several simulated
        // cards.
        static std::once_flag once;
        std::call_once(once, [] { EAC_init(); });
        m_protocolBytes = oidContent(m_protocol);
        if (m_protocolBytes.empty()) {
            error = "pace: bad protocol " + m_protocol;
            return false;
        }
        // A trial run: an EF.CardAccess or protocol that libeac cannot use is reported when the
        // scenario loads, not at the first MSE:Set AT, which builds a context of its own.
        if (!newContext()) {
            error = "pace: libeac refuses this EF.CardAccess (protocol " + m_protocol + ")";
            return false;
        }
        return true;
    }

    // Entry point for each command. The order of the tests matters: reader commands come before
    // anything that touches the session, protected ones before the rule that clear commands end
    // it, and the two PACE commands before the `required` test, since otherwise a card that
    // demands PACE could never be opened.
    ByteVector filter(const ByteVector& bytes, const std::function<ByteVector(const ByteVector&)>& plain)
    {
        auto command = parseCommand(bytes);
        if (!command) return plain(bytes);
        // Class FF is the reader's own (PC/SC pseudo-commands such as GET DATA for the UID): a real card never
        // sees it, so it leaves the session alone.
        if (command->cla == 0xFF) return m_card.readerCommand(*command);
        // Both bits of 0C set mean secure messaging with an authenticated header: 0C, or 1C in a
        // chain.
        if ((command->cla & 0x0C) == 0x0C) {
            if (!m_bSession) {
                std::fprintf(stderr, "pace: a protected command outside a session\n");
                return {0x69, 0x88};
            }
            return protectedCommand(*command, bytes, plain);
        }
        // A command in clear ends a session (as eID cards do).
        if (m_bSession) closeSession();
        if (command->ins == 0x22 && command->p1 == 0xC1 && command->p2 == 0xA4) return mseSetAt(*command);
        if (command->ins == 0x86) return generalAuthenticate(*command);
        if (m_bRequired && !allowedInClear(*command)) return {0x69, 0x82};
        return plain(bytes);
    }

    // The old context stays allocated but out of reach: without a session protected commands get
    // 69 88, and at step 0 GENERAL AUTHENTICATE gets 69 85.
    void reset()
    {
        closeSession();
        m_step = 0;
    }

private:
    // Replaces context and secret together. m_sec is null afterwards, so a caller has to create
    // the secret after this call, not before.
    bool newContext()
    {
        drop();
        m_ctx = EAC_CTX_new();
        if (!m_ctx) return false;
        if (!EAC_CTX_init_ef_cardaccess(m_cardAccess.data(), m_cardAccess.size(), m_ctx)) {
            drop();
            return false;
        }
        m_ctx->tr_version = EAC_TR_VERSION_2_02;
        return true;
    }

    // Frees the context and the secret and clears both pointers, so that a second call, as from
    // the destructor after a failed newContext(), does nothing.
    void drop()
    {
        if (m_ctx) EAC_CTX_clear_free(m_ctx);
        m_ctx = nullptr;
        if (m_sec) PACE_SEC_clear_free(m_sec);
        m_sec = nullptr;
    }

    // Only the flag falls. The session keys stay in m_ctx until the next newContext() or the
    // destructor.
    void closeSession() { m_bSession = false; }

    // What a card that requires PACE still allows without it: SELECT of any file, and READ BINARY
    // while EF.CardAccess (011C) is the current file, because a terminal needs its parameters
    // before it can start PACE.
    bool allowedInClear(const Command& c)
    {
        if (c.ins == 0xA4) return true;
        if (c.ins == 0xB0) {
            const SimFile* ef = m_card.currentEf();
            return ef && ef->fid == 0x011C;
        }
        return false;
    }

    static ByteVector sw(uint16_t s) { return {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)}; }

    // Starts a PACE run. The step falls to 0 before any check, so a refused MSE:Set AT also ends a
    // run that was under way.
    ByteVector mseSetAt(const Command& c)
    {
        std::vector<std::pair<uint16_t, ByteVector>> objects;
        m_step = 0;
        if (!walk(c.data, 0, c.data.size(), objects)) return sw(0x6A80);
        ByteVector oid;
        // The values for absent objects: reference 0 matches no secret and ends in 6A 88, and -1
        // stands for no parameter id. An id that is sent only meets the refusal list; the domain
        // parameters come from EF.CardAccess.
        int reference = 0, parameterId = -1;
        for (const auto& [tag, value] : objects) {
            if (tag == 0x80) oid = value;
            if (tag == 0x83 && value.size() == 1) reference = value[0];
            if (tag == 0x84 && value.size() == 1) parameterId = value[0];
        }
        if (oid != m_protocolBytes) return sw(0x6A80);
        // A card that offers domain parameters in EF.CardAccess it does not support.
        if (m_refusedParameterIds.count(parameterId)) {
            std::fprintf(stderr, "pace: MSE:Set AT names parameter id %d, which this card refuses\n", parameterId);
            return sw(0x6A80);
        }
        const auto secret = m_secrets.find(reference);
        if (secret == m_secrets.end()) return sw(0x6A88);
        // Each run gets a new context, so no nonce or ephemeral key of an earlier one is left in
        // it.
        if (!newContext()) return sw(0x6F00);
        // The references are the keys installPaceFromScenario gives the secrets, 1 to 4, so what
        // remains here is 4, the PUK.
        const s_type type = reference == 1   ? PACE_MRZ
                            : reference == 2 ? PACE_CAN
                            : reference == 3 ? PACE_PIN
                                             : PACE_PUK;
        m_sec = PACE_SEC_new(secret->second.data(), secret->second.size(), type);
        if (!m_sec) return sw(0x6F00);
        m_step = 1;
        return sw(0x9000);
    }

    ByteVector answer(const ByteVector& content)
    {
        ByteVector out = tlv(0x7C, content);
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }

    // Any failed step ends the run: the terminal has to begin again with MSE:Set AT.
    ByteVector fail(uint16_t status)
    {
        m_step = 0;
        return sw(status);
    }

    // One step of the key agreement for each command, with m_step naming the one expected. The
    // steps cannot be repeated or skipped, as each takes its own tag: nothing, 81, 83, then 85,
    // answered with 80, 82, 84 and 86.
    ByteVector generalAuthenticate(const Command& c)
    {
        const auto objects = dynamicAuthenticationData(c.data);
        if (!objects) return fail(0x6A80);
        auto find = [&](uint16_t tag) -> std::optional<ByteVector> {
            for (const auto& [t, v] : *objects)
                if (t == tag) return v;
            return std::nullopt;
        };
        // The first three commands must carry the chaining bit (class 10) and the last must not.
        const bool chained = (c.cla & 0x10) != 0;
        switch (m_step) {
            case 1: {
                if (!chained || !objects->empty()) return fail(0x6A80);
                Buf nonce(PACE_STEP1_enc_nonce(m_ctx, m_sec));
                if (!nonce) return fail(0x6F00);
                m_step = 2;
                return answer(tlv(0x80, bytesOf(nonce.get())));
            }
            case 2: {
                const auto mapping = find(0x81);
                if (!chained || !mapping) return fail(0x6A80);
                Buf own(PACE_STEP3A_generate_mapping_data(m_ctx));
                Buf in = bufOf(*mapping);
                if (!in || !PACE_STEP3A_map_generator(m_ctx, in.get())) return fail(0x6A80);
                m_step = 3;
                // Without mapping data of the card's own the answer is an empty template, 7C 00.
                return answer(own && own->length ? tlv(0x82, bytesOf(own.get())) : ByteVector());
            }
            case 3: {
                const auto key = find(0x83);
                if (!chained || !key) return fail(0x6A80);
                Buf own(PACE_STEP3B_generate_ephemeral_key(m_ctx));
                Buf in = bufOf(*key);
                if (!own || !in || !PACE_STEP3B_compute_shared_secret(m_ctx, in.get()) ||
                    !PACE_STEP3C_derive_keys(m_ctx))
                    return fail(0x6A80);
                // Logged only now, because the shared secret and both session keys exist only
                // after the derivation above.
                logRunSecrets();
                // Kept for the next command: the card's own token is computed over the terminal's
                // ephemeral key.
                m_terminalKey = *key;
                m_step = 4;
                return answer(tlv(0x84, bytesOf(own.get())));
            }
            case 4: {
                const auto token = find(0x85);
                if (chained || !token) return fail(0x6A80);
                Buf in = bufOf(*token);
                // This is where a wrong secret first shows: it gives the terminal another nonce,
                // so other keys and another token. The comparison is with 1 because an error value
                // must not pass as a match.
                if (!in || PACE_STEP3D_verify_authentication_token(m_ctx, in.get()) != 1) return fail(0x6300);
                Buf terminal = bufOf(m_terminalKey);
                Buf own(PACE_STEP3D_compute_authentication_token(m_ctx, terminal.get()));
                // Makes libeac use the PACE keys for the encryption and MAC calls of
                // protectedCommand(). It has to succeed before the session is declared open. The
                // answer to this command itself still goes out in clear.
                if (!own || !EAC_CTX_set_encryption_ctx(m_ctx, EAC_ID_PACE)) return fail(0x6F00);
                m_step = 0;
                m_bSession = true;
                return answer(tlv(0x86, bytesOf(own.get())));
            }
            default:
                return fail(0x6985);
        }
    }

    // Appends one line of label and hex for each secret present, so several runs collect in one
    // file. A file that cannot be opened is passed over: the log never makes PACE fail.
    void logRunSecrets()
    {
        if (m_secretsLog.empty() || !m_ctx || !m_ctx->pace_ctx || !m_ctx->pace_ctx->ka_ctx) return;
        const KA_CTX* ka = m_ctx->pace_ctx->ka_ctx;
        std::FILE* f = std::fopen(m_secretsLog.c_str(), "a");
        if (!f) return;
        const std::pair<const char*, const BUF_MEM*> secrets[] = {{"pace-nonce", m_ctx->pace_ctx->nonce},
                                                                  {"pace-shared-secret", ka->shared_secret},
                                                                  {"pace-session-enc-key", ka->k_enc},
                                                                  {"pace-session-mac-key", ka->k_mac}};
        for (const auto& [label, buffer] : secrets) {
            if (!buffer || buffer->length == 0) continue;
            std::fprintf(f, "%s ", label);
            for (size_t i = 0; i < buffer->length; ++i)
                std::fprintf(f, "%02x", static_cast<unsigned char>(buffer->data[i]));
            std::fprintf(f, "\n");
        }
        std::fclose(f);
    }

    // The last number of the protocol OID names the cipher: 1 is Triple DES with blocks of 8
    // bytes, the others AES with 16. The default, ending in .2, gives 16.
    size_t blockSize() const { return m_protocol.size() > 2 && m_protocol.back() == '1' ? 8 : 16; }

    // Expects input already padded to the block size and keeps the first 8 bytes of the MAC. If
    // libeac fails the result is empty, which cannot equal the 8 bytes protectedCommand() insists
    // on.
    ByteVector mac(const ByteVector& padded)
    {
        Buf in = bufOf(padded);
        Buf out(EAC_authenticate(m_ctx, in.get()));
        ByteVector m = bytesOf(out.get());
        if (m.size() > 8) m.resize(8);
        return m;
    }

    // Every fault in secure messaging costs the session; the 69 88 goes out unprotected.
    ByteVector smError()
    {
        closeSession();
        return {0x69, 0x88};
    }

    // Checks and unwraps a protected command, runs it in plain form and wraps the answer. Nothing
    // is decrypted or executed before the MAC has been verified.
    ByteVector protectedCommand(const Command& c, const ByteVector&,
                                const std::function<ByteVector(const ByteVector&)>& plain)
    {
        // The counter moves before anything else, and once more in protectResponse(): if it stands
        // at 0, the command is checked with 1 and its answer made with 2. The terminal must count
        // the same way.
        EAC_increment_ssc(m_ctx);
        std::vector<std::pair<uint16_t, ByteVector>> objects;
        if (!walk(c.data, 0, c.data.size(), objects)) return smError();
        const size_t block = blockSize();
        // The MAC covers the header, padded to a block of its own, then the objects in the order
        // they came, without 8E itself. The class goes in as received, secure messaging bits
        // included.
        ByteVector macInput = pad({c.cla, c.ins, c.p1, c.p2}, block);
        ByteVector received, cryptogram;
        std::optional<size_t> le;
        for (const auto& [tag, value] : objects) {
            if (tag == 0x8E) {
                received = value;
                continue;
            }
            appendTlv(macInput, static_cast<uint8_t>(tag), value);
            if (tag == 0x87) {
                // Tag 87 begins with a padding indicator, and only 01 (ISO padding) is taken. Tag
                // 85 below has no such byte, so its whole value is the cryptogram.
                if (value.empty() || value[0] != 0x01) return smError();
                cryptogram.assign(value.begin() + 1, value.end());
            } else if (tag == 0x85) {
                cryptogram = value;
            } else if (tag == 0x97) {
                size_t n = 0;
                for (uint8_t b : value) n = (n << 8) | b;
                // Zero means the maximum for its width: 00 asks for 256 bytes, 00 00 for 65536,
                // while 01 00 is plainly 256.
                le = n == 0 ? (value.size() == 1 ? 256 : 65536) : n;
            } else {
                return smError();
            }
        }
        // The size test comes first for a reason: without any objects `received` is empty, and
        // back() is not called on an empty list.
        if (received.size() != 8 || objects.back().first != 0x8E) return smError();
        if (mac(pad(macInput, block)) != received) {
            // Said on standard error: a terminal that lost count of the session's counter shows here.
            std::fprintf(stderr, "pace: the MAC of a protected command does not verify: the session ends\n");
            return smError();
        }
        ByteVector data;
        if (!cryptogram.empty()) {
            Buf in = bufOf(cryptogram);
            Buf out(EAC_decrypt(m_ctx, in.get()));
            if (!out) return smError();
            Buf unpadded(EAC_remove_iso_pad(out.get()));
            if (!unpadded) return smError();
            data = bytesOf(unpadded.get());
        }
        // The plain command, in the short or extended form its lengths need.
        ByteVector inner{static_cast<uint8_t>(c.cla & ~0x0C), c.ins, c.p1, c.p2};
        // One long part makes both lengths extended, since the forms cannot be mixed: 300 data
        // bytes are announced as 00 01 2C, and Le then takes two bytes as well.
        const bool extended = data.size() > 255 || (le && *le > 256);
        if (!data.empty()) {
            if (extended) {
                inner.push_back(0);
                inner.push_back(static_cast<uint8_t>(data.size() >> 8));
                inner.push_back(static_cast<uint8_t>(data.size()));
            } else {
                inner.push_back(static_cast<uint8_t>(data.size()));
            }
            inner.insert(inner.end(), data.begin(), data.end());
        }
        if (le) {
            if (extended) {
                // The 00 that marks the extended form stands before the first length only, so Le
                // brings it when there are no data. 65536 is cut to 00 00 below, and 256 in the
                // short form to 00, as the standard writes them.
                if (data.empty()) inner.push_back(0);
                inner.push_back(static_cast<uint8_t>((*le >> 8) & 0xFF));
                inner.push_back(static_cast<uint8_t>(*le & 0xFF));
            } else {
                inner.push_back(static_cast<uint8_t>(*le & 0xFF));
            }
        }
        const ByteVector response = plain(inner);
        // An answer without a status word cannot be wrapped.
        if (response.size() < 2) return smError();
        // An error status from the handlers is wrapped like a success and leaves the session open.
        return protectResponse(ByteVector(response.begin(), response.end() - 2), response[response.size() - 2],
                               response[response.size() - 1]);
    }

    // Wraps an answer as 87 (when there are data), 99 with the real status and 8E with the MAC
    // over both. The outer status is 90 00 even for an error: for 6A 82 without data the terminal
    // gets 99 02 6A 82, 8E 08 and the MAC, then 90 00.
    ByteVector protectResponse(const ByteVector& data, uint8_t sw1, uint8_t sw2)
    {
        // Before both the encryption and the MAC, so that the two use the answer's count and not
        // the command's.
        EAC_increment_ssc(m_ctx);
        const size_t block = blockSize();
        ByteVector body;
        if (!data.empty()) {
            Buf in = bufOf(pad(data, block));
            Buf out(EAC_encrypt(m_ctx, in.get()));
            ByteVector value{0x01};
            const ByteVector encrypted = bytesOf(out.get());
            value.insert(value.end(), encrypted.begin(), encrypted.end());
            appendTlv(body, 0x87, value);
        }
        appendTlv(body, 0x99, {sw1, sw2});
        const ByteVector tag = mac(pad(body, block));
        appendTlv(body, 0x8E, tag);
        body.push_back(0x90);
        body.push_back(0x00);
        return body;
    }

    SimCard& m_card;
    ByteVector m_cardAccess;
    std::string m_protocol;
    // The OID's content bytes, set by init() and compared with tag 80 of MSE:Set AT.
    ByteVector m_protocolBytes;
    // By password reference: 1 MRZ, 2 CAN, 3 PIN, 4 PUK. One that is absent is answered with 6A
    // 88.
    std::map<int, std::string> m_secrets;
    bool m_bRequired;
    std::set<int> m_refusedParameterIds;
    std::string m_secretsLog;
    // Owned, as is m_sec; both are freed in drop() alone.
    EAC_CTX* m_ctx = nullptr;
    PACE_SEC* m_sec = nullptr;
    // The GENERAL AUTHENTICATE step expected next, 1 to 4; 0 when no run is under way.
    int m_step = 0;
    bool m_bSession = false;
    ByteVector m_terminalKey;
};

}  // namespace

// A SET with one PACEInfo: the protocol OID, version 2 and the parameter id. The default OID has
// 10 content bytes, so with id 13 the sequence holds 12 + 3 + 3 = 18 bytes and the file begins 31
// 14 30 12 06 0A.
ByteVector buildCardAccess(const std::string& protocolOid, int parameterId)
{
    ByteVector info = tlv(0x06, oidContent(protocolOid));
    const ByteVector version = derInteger(2), id = derInteger(parameterId);
    info.insert(info.end(), version.begin(), version.end());
    info.insert(info.end(), id.begin(), id.end());
    return tlv(0x31, tlv(0x30, info));
}

// Text that is not a JSON object, or has no "pace" member, is a success that changes nothing. On a
// bad entry it returns false with a message, and the filter is not installed.
bool installPaceFromScenario(const std::string& scenarioText, SimCard& card, std::string& error)
{
    const nlohmann::json root = nlohmann::json::parse(scenarioText, nullptr, false);
    if (!root.is_object() || !root.contains("pace")) return true;
    const nlohmann::json& pace = root["pace"];
    if (!pace.is_object()) {
        error = "pace must be an object";
        return false;
    }
    // A missing member and one that is not a string both read as empty, so either takes the
    // default or counts as no secret.
    auto text = [&](const char* name) {
        const auto it = pace.find(name);
        return it != pace.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string protocol = text("protocol").empty() ? "0.4.0.127.0.7.2.2.4.2.2" : text("protocol");
    const auto idIt = pace.find("parameterId");
    const int parameterId = idIt != pace.end() && idIt->is_number_integer() ? idIt->get<int>() : 13;
    std::map<int, std::string> secrets;
    // The order fixes the password references: "can" at index 1 becomes reference 2.
    const char* names[] = {"mrz", "can", "pin", "puk"};
    for (int i = 0; i < 4; ++i)
        if (!text(names[i]).empty()) secrets[i + 1] = text(names[i]);
    // libeac takes the MRZ of an identity card as one run of 90 characters.
    if (secrets.count(1)) std::erase_if(secrets[1], [](char c) { return c == '\n' || c == '\r'; });
    const auto requiredIt = pace.find("required");
    const bool required = requiredIt != pace.end() && requiredIt->is_boolean() && requiredIt->get<bool>();
    std::set<int> refused;
    if (const auto it = pace.find("refusedParameterIds"); it != pace.end()) {
        if (!it->is_array()) {
            error = "pace: refusedParameterIds must be a list of numbers";
            return false;
        }
        for (const auto& id : *it) {
            if (!id.is_number_integer()) {
                error = "pace: refusedParameterIds must be a list of numbers";
                return false;
            }
            refused.insert(id.get<int>());
        }
    }
    // The same bytes go into the card's file and into libeac's context, so the terminal reads
    // exactly the parameters the card computes with.
    const ByteVector cardAccess = buildCardAccess(protocol, parameterId);
    if (!card.addFile({0x3F00}, SimFile::Kind::EF, 0x011C, cardAccess)) {
        error = "pace: EF.CardAccess cannot be added";
        return false;
    }
    // Shared by the two callbacks below, which keep it alive after this function returns. It holds
    // the card by reference.
    auto sim = std::make_shared<SimPace>(card, cardAccess, protocol, secrets, required, std::move(refused));
    sim->setSecretsLog(text("secretsLog"));
    // Before the callbacks are set, so a protocol libeac refuses never gets to filter commands.
    // EF.CardAccess has been added by then.
    if (!sim->init(error)) return false;
    card.setTransportFilter([sim](const ByteVector& bytes, const std::function<ByteVector(const ByteVector&)>& plain) {
        return sim->filter(bytes, plain);
    });
    card.onReset([sim] { sim->reset(); });
    return true;
}

}  // namespace tessel::cardsim
