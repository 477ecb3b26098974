// CPU time of one PACE run (ECDH generic mapping, brainpoolP256r1, AES-128) on the terminal side: ours against
// libeac's own terminal side (its PCD context), both against the same card side (libeac's PICC context in the
// simulated card) in one process; the terminal's cost of one protected APDU against a plain one; and the protection
// of one APDU (wrap and unwrap) by ours against libeac's secure-messaging primitives on the same session keys. The
// card's time is measured apart and left out. Prints min/median/max; checks only that both sides agree on the bytes.
// Usage: pace_bench [RUNS] [APDUS]
#include <eac/eac.h>
#include <eac/pace.h>
#include <openssl/buffer.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scframework/framework-crypto/Cipher.h"
#include "scframework/framework-crypto/Mac.h"
#include "scframework/sm/PaceStack.h"
#include "scframework/sm/SmEncapsulationLayer.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimPace.h"

using namespace scframework::iso7816;

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// Adds up the CPU time spent in the card below it, so that the terminal's share can be told apart.
class CardClock : public tessel::cardsim::SimApduStack
{
public:
    using SimApduStack::SimApduStack;
    double inCard = 0;
    LONG transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool holds) override
    {
        const double start = cpuSeconds();
        const LONG rc = SimApduStack::transmit(command, response, holds);
        inCard += cpuSeconds() - start;
        return rc;
    }
};

const std::string kScenario =
    "{\"protocol\": \"T=1\", \"pace\": {\"protocol\": \"0.4.0.127.0.7.2.2.4.2.2\", \"parameterId\": 13, \"can\": "
    "\"123456\", \"required\": true}, \"files\": [{\"path\": \"3F00/5015\", \"type\": \"DF\", \"aid\": "
    "\"A000000063504B43532D3135\"}, {\"path\": \"3F00/5015/5032\", \"type\": \"EF\", \"size\": 700}]}";

std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& v)
{
    std::vector<uint8_t> out{tag};
    if (v.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

BUF_MEM* buf(const std::vector<uint8_t>& v)
{
    BUF_MEM* b = BUF_MEM_new();
    if (b && !v.empty() && BUF_MEM_grow(b, v.size())) std::copy(v.begin(), v.end(), b->data);
    if (b) b->length = v.size();
    return b;
}

std::vector<uint8_t> bytes(const BUF_MEM* b)
{
    return b ? std::vector<uint8_t>(b->data, b->data + b->length) : std::vector<uint8_t>();
}

/// The value of a tag inside the 7C answer (one-byte lengths or 81 XX, as the card sends them).
std::vector<uint8_t> member(const Bytes& answer, uint8_t tag)
{
    size_t i = 2;
    if (answer.size() > 2 && answer[1] == 0x81) i = 3;
    while (i + 1 < answer.size()) {
        const uint8_t t = answer[i];
        size_t n = answer[i + 1], h = 2;
        if (n == 0x81) n = answer[i + 2], h = 3;
        if (t == tag) return std::vector<uint8_t>(answer.begin() + i + h, answer.begin() + i + h + n);
        i += h + n;
    }
    return {};
}

/// libeac's terminal side (PCD) against the simulated card; returns the terminal's CPU seconds, or -1. With `keep`,
/// the context of a run that succeeded is handed over with its session keys in force instead of being freed.
double libeacRun(CardClock& card, const std::vector<uint8_t>& cardAccess, EAC_CTX** keep = nullptr)
{
    const double start = cpuSeconds();
    const double cardBefore = card.inCard;
    EAC_CTX* ctx = EAC_CTX_new();
    PACE_SEC* sec = PACE_SEC_new("123456", 6, PACE_CAN);
    bool ok = ctx && sec && EAC_CTX_init_ef_cardaccess(cardAccess.data(), cardAccess.size(), ctx);
    std::unique_ptr<ResponseApdu> r;
    auto ga = [&](uint8_t cla, const std::vector<uint8_t>& data) {
        return ok && card.transmit(CommandApduBuffer(cla, 0x86, 0, 0, Bytes(tlv(0x7C, data)), 256), r, false) == 0 &&
               r->getSw() == 0x9000;
    };
    const std::vector<uint8_t> oid{0x04, 0x00, 0x7F, 0x00, 0x07, 0x02, 0x02, 0x04, 0x02, 0x02};
    std::vector<uint8_t> mse = tlv(0x80, oid);
    for (uint8_t b : {0x83, 0x01, 0x02, 0x84, 0x01, 0x0D}) mse.push_back(b);
    ok = ok && card.transmit(CommandApduBuffer(0x00, 0x22, 0xC1, 0xA4, Bytes(mse), 0), r, false) == 0;
    ok = ok && ga(0x10, {});
    BUF_MEM* nonce = ok ? buf(member(r->getData(), 0x80)) : nullptr;
    ok = ok && PACE_STEP2_dec_nonce(ctx, sec, nonce);
    BUF_MEM* mapping = ok ? PACE_STEP3A_generate_mapping_data(ctx) : nullptr;
    ok = ok && mapping && ga(0x10, tlv(0x81, bytes(mapping)));
    BUF_MEM* cardMapping = ok ? buf(member(r->getData(), 0x82)) : nullptr;
    ok = ok && PACE_STEP3A_map_generator(ctx, cardMapping);
    BUF_MEM* eph = ok ? PACE_STEP3B_generate_ephemeral_key(ctx) : nullptr;
    ok = ok && eph && ga(0x10, tlv(0x83, bytes(eph)));
    BUF_MEM* cardEph = ok ? buf(member(r->getData(), 0x84)) : nullptr;
    ok = ok && PACE_STEP3B_compute_shared_secret(ctx, cardEph) && PACE_STEP3C_derive_keys(ctx);
    BUF_MEM* token = ok ? PACE_STEP3D_compute_authentication_token(ctx, cardEph) : nullptr;
    ok = ok && token && ga(0x00, tlv(0x85, bytes(token)));
    BUF_MEM* cardToken = ok ? buf(member(r->getData(), 0x86)) : nullptr;
    ok = ok && PACE_STEP3D_verify_authentication_token(ctx, cardToken) == 1;
    for (BUF_MEM* b : {nonce, mapping, cardMapping, eph, cardEph, token, cardToken})
        if (b) BUF_MEM_free(b);
    PACE_SEC_clear_free(sec);
    const double total = cpuSeconds() - start - (card.inCard - cardBefore);
    if (keep && ok && EAC_CTX_set_encryption_ctx(ctx, EAC_ID_PACE)) {
        *keep = ctx;
        return total;
    }
    EAC_CTX_clear_free(ctx);
    return ok ? total : -1;
}

/// A BUF_MEM owned for the length of a scope.
struct BufHolder
{
    BUF_MEM* b;
    explicit BufHolder(BUF_MEM* p) : b(p) {}
    ~BufHolder()
    {
        if (b) BUF_MEM_free(b);
    }
    BufHolder(const BufHolder&) = delete;
    BufHolder& operator=(const BufHolder&) = delete;
};

void appendTlv(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& value)
{
    const std::vector<uint8_t> t = tlv(tag, value);
    out.insert(out.end(), t.begin(), t.end());
}

std::vector<uint8_t> isoPad(std::vector<uint8_t> v)
{
    v.push_back(0x80);
    while (v.size() % 16) v.push_back(0);
    return v;
}

/// The first eight bytes of libeac's MAC (which puts the counter in front) over padded data.
std::vector<uint8_t> libeacMac(EAC_CTX* ctx, const std::vector<uint8_t>& padded)
{
    BufHolder in(buf(padded));
    BufHolder mac(EAC_authenticate(ctx, in.b));
    std::vector<uint8_t> m = bytes(mac.b);
    if (m.size() > 8) m.resize(8);
    return m;
}

/// A plain command with no data and Le of one byte protected by libeac's primitives, as a terminal sends it:
/// 97 with Le and 8E with the MAC over the padded header and 97, Le 00.
std::vector<uint8_t> libeacWrap(EAC_CTX* ctx, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le)
{
    EAC_increment_ssc(ctx);
    const uint8_t protectedCla = static_cast<uint8_t>(cla | 0x0C);
    std::vector<uint8_t> objects;
    appendTlv(objects, 0x97, {le});
    std::vector<uint8_t> input = isoPad({protectedCla, ins, p1, p2});
    input.insert(input.end(), objects.begin(), objects.end());
    appendTlv(objects, 0x8E, libeacMac(ctx, isoPad(input)));
    std::vector<uint8_t> out{protectedCla, ins, p1, p2, static_cast<uint8_t>(objects.size())};
    out.insert(out.end(), objects.begin(), objects.end());
    out.push_back(0x00);
    return out;
}

/// The card's protected answer of `data` and 9000, made with libeac's primitives at the next counter value.
std::vector<uint8_t> libeacAnswer(EAC_CTX* ctx, const std::vector<uint8_t>& data)
{
    EAC_increment_ssc(ctx);
    BufHolder in(buf(isoPad(data)));
    BufHolder encrypted(EAC_encrypt(ctx, in.b));
    std::vector<uint8_t> value{0x01};
    const std::vector<uint8_t> e = bytes(encrypted.b);
    value.insert(value.end(), e.begin(), e.end());
    std::vector<uint8_t> body;
    appendTlv(body, 0x87, value);
    appendTlv(body, 0x99, {0x90, 0x00});
    appendTlv(body, 0x8E, libeacMac(ctx, isoPad(body)));
    return body;
}

/// libeac's terminal side of one protected answer (its data objects, without the status word): the MAC checked
/// over 87 and 99, the cryptogram deciphered and its padding taken off. Empty when it does not verify.
std::vector<uint8_t> libeacUnwrap(EAC_CTX* ctx, const std::vector<uint8_t>& answer)
{
    EAC_increment_ssc(ctx);
    // 87 81 LL 01 ... | 99 02 SW | 8E 08 MAC, as libeacAnswer lays them out.
    if (answer.size() < 3 || answer[0] != 0x87) return {};
    const size_t h = answer[1] == 0x81 ? 3 : 2;
    const size_t n = answer[1] == 0x81 ? answer[2] : answer[1];
    const size_t macAt = h + n + 4;
    if (answer.size() != macAt + 10 || answer[macAt] != 0x8E) return {};
    const std::vector<uint8_t> covered(answer.begin(), answer.begin() + static_cast<long>(macAt));
    const std::vector<uint8_t> received(answer.begin() + static_cast<long>(macAt) + 2, answer.end());
    if (libeacMac(ctx, isoPad(covered)) != received) return {};
    BufHolder in(buf(
        std::vector<uint8_t>(answer.begin() + static_cast<long>(h) + 1, answer.begin() + static_cast<long>(h + n))));
    BufHolder decrypted(EAC_decrypt(ctx, in.b));
    BufHolder plain(decrypted.b ? EAC_remove_iso_pad(decrypted.b) : nullptr);
    return bytes(plain.b);
}

struct Spread
{
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> samples)
{
    Spread out;
    if (samples.empty()) return out;
    std::sort(samples.begin(), samples.end());
    out.min = samples.front();
    out.max = samples.back();
    const size_t n = samples.size();
    out.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return out;
}

void printSpread(const char* label, const Spread& s, double scale, const char* unit)
{
    std::printf("  %-9s min %8.3f  median %8.3f  max %8.3f %s\n", label, scale * s.min, scale * s.median, scale * s.max,
                unit);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const int apdus = argc > 2 ? std::atoi(argv[2]) : 2000;
    tessel::cardsim::SimCard sim;
    std::string error;
    if (!tessel::cardsim::loadScenarioText(kScenario, sim, error)) {
        std::fprintf(stderr, "pace_bench: %s\n", error.c_str());
        return 1;
    }
    CardClock card(sim);
    const std::vector<uint8_t> cardAccess = tessel::cardsim::buildCardAccess("0.4.0.127.0.7.2.2.4.2.2", 13);

    std::vector<double> ours, theirs;
    int failures = 0;
    auto oursRun = [&] {
        const double cardBefore = card.inCard;
        const double start = cpuSeconds();
        scframework::pace::PaceStack stack(&card);
        scframework::pace::SmConfiguration config;
        config.credentialType = 2;
        config.credential = {'1', '2', '3', '4', '5', '6'};
        stack.setSmConfiguration(&config);
        if (stack.establish() != 0) ++failures;
        ours.push_back(cpuSeconds() - start - (card.inCard - cardBefore));
    };
    auto theirRun = [&] {
        const double t = libeacRun(card, cardAccess);
        if (t < 0)
            ++failures;
        else
            theirs.push_back(t);
    };
    for (int i = 0; i < rounds; ++i) {
        // Each side first in every other round, so that cache and frequency effects fall on both alike.
        if (i % 2 == 0) {
            oursRun();
            theirRun();
        } else {
            theirRun();
            oursRun();
        }
    }
    const Spread o = spread(ours), l = spread(theirs);
    std::printf("PACE ECDH GM brainpoolP256r1 AES-128, terminal side, CPU per run over %d runs:\n", rounds);
    printSpread("ours", o, 1e3, "ms");
    printSpread("libeac", l, 1e3, "ms");
    std::printf("  ratio ours/libeac  min %.2f  median %.2f\n", l.min > 0 ? o.min / l.min : 0.0,
                l.median > 0 ? o.median / l.median : 0.0);

    // Protected against plain: the same READ BINARY of 200 bytes, terminal CPU per command.
    scframework::pace::PaceStack stack(&card);
    scframework::pace::SmConfiguration config;
    config.credentialType = 2;
    config.credential = {'1', '2', '3', '4', '5', '6'};
    stack.setSmConfiguration(&config);
    std::unique_ptr<ResponseApdu> r;
    const CommandApduBuffer selectApp(
        0x00, 0xA4, 0x04, 0x0C,
        Bytes(std::vector<uint8_t>{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35}), 0);
    const CommandApduBuffer selectFile(0x00, 0xA4, 0x02, 0x0C, Bytes(std::vector<uint8_t>{0x50, 0x32}), 0);
    const CommandApduBuffer read(0x00, 0xB0, 0x00, 0x00, Bytes(), 200);
    // Batches of APDUs: one command alone is too short for the CPU clock to tell apart from its own noise.
    const int batch = 100;
    const int batches = std::max(1, apdus / batch);
    // The CPU time of one batch through `top`, less the card's below it, per APDU.
    auto batchCost = [&](ApduStack& top, CardClock& below) {
        const double cardBefore = below.inCard, start = cpuSeconds();
        for (int i = 0; i < batch; ++i)
            if (top.transmit(read, r, false) != 0 || r->getNr() != 200) ++failures;
        return (cpuSeconds() - start - (below.inCard - cardBefore)) / batch;
    };
    if (stack.transmit(selectApp, r, false) != 0 || stack.transmit(selectFile, r, false) != 0) ++failures;
    // The plain card: the same file without PACE.
    tessel::cardsim::SimCard plainSim;
    tessel::cardsim::loadScenarioText(
        "{\"protocol\": \"T=1\", \"files\": [{\"path\": \"3F00/5015\", \"type\": \"DF\", \"aid\": "
        "\"A000000063504B43532D3135\"}, {\"path\": \"3F00/5015/5032\", \"type\": \"EF\", \"size\": 700}]}",
        plainSim, error);
    CardClock plainCard(plainSim);
    ResponseAggregationLayer aggregation(&plainCard);
    CommandChainingLayer chaining(&aggregation, 220, true);
    if (chaining.transmit(selectApp, r, false) != 0 || chaining.transmit(selectFile, r, false) != 0) ++failures;
    // The card's share is told apart by reading the CPU clock around each card call, and about one read's cost per
    // call stays on the terminal's side, in both figures alike: it is measured too, so that the figures can be read.
    auto readCost = [&]() {
        const double start = cpuSeconds();
        double sink = 0;
        for (int i = 0; i < batch; ++i) sink += cpuSeconds();
        return (cpuSeconds() - start) / (batch + 1) + (sink < 0 ? 1 : 0);
    };
    // Protected, plain and clock batches take turns, so that a change of load on the machine meets all three.
    std::vector<double> protectedSamples, plainSamples, readSamples;
    for (int b = 0; b < batches; ++b) {
        protectedSamples.push_back(batchCost(stack, card));
        plainSamples.push_back(batchCost(chaining, plainCard));
        readSamples.push_back(readCost());
    }
    const Spread protectedCost = spread(protectedSamples), plainCost = spread(plainSamples),
                 clockCost = spread(readSamples);
    std::printf("READ BINARY of 200 bytes, terminal CPU per APDU, %d batches of %d APDUs:\n", batches, batch);
    printSpread("protected", protectedCost, 1e6, "us");
    printSpread("plain", plainCost, 1e6, "us");
    std::printf("  ratio protected/plain  min %.1f  median %.1f\n",
                plainCost.min > 0 ? protectedCost.min / plainCost.min : 0.0,
                plainCost.median > 0 ? protectedCost.median / plainCost.median : 0.0);
    std::printf("  added by secure messaging (protected - plain)  min %.3f  median %.3f us\n",
                1e6 * (protectedCost.min - plainCost.min), 1e6 * (protectedCost.median - plainCost.median));
    printSpread("clock read", clockCost, 1e6, "us (one per card call is part of both figures)");

    // Protecting one APDU, ours against libeac's secure-messaging primitives on the same session keys: the terminal
    // wraps the same READ BINARY of 200 bytes and unwraps the card's protected answer to it. The answers are made
    // beforehand, at the counter values the loops will meet, so that the timed loops hold no card and no clock read
    // per command: only the terminal's wrapping and unwrapping.
    EAC_CTX* eac = nullptr;
    if (libeacRun(card, cardAccess, &eac) < 0 || !eac || !eac->key_ctx || !eac->key_ctx->k_enc ||
        !eac->key_ctx->k_mac) {
        std::printf("failures: no libeac session for the protection comparison\n");
        return 1;
    }
    const std::vector<uint8_t> kEnc = bytes(eac->key_ctx->k_enc), kMac = bytes(eac->key_ctx->k_mac);
    std::vector<uint8_t> content(200);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<std::vector<uint8_t>> commands, answers;
    EAC_reset_ssc(eac);
    for (int i = 0; i < batch; ++i) {
        commands.push_back(libeacWrap(eac, 0x00, 0xB0, 0x00, 0x00, 200));
        answers.push_back(libeacAnswer(eac, content));
    }
    scframework::pace::PaceEncapsulationLayer layer(nullptr);
    auto startOurs = [&] {
        const scframework::core::IntBuffer<uint8_t> enc(kEnc), mac(kMac);
        auto cipher = scframework::crypto::createSymmetricCipher(scframework::crypto::CIPHER_AES_128,
                                                                 scframework::crypto::MODE_CBC, 0, enc);
        layer.resetSession();
        layer.startSession();
        layer.setSessionKeys(std::move(cipher),
                             scframework::crypto::createMac(scframework::crypto::MAC_AES128_CMAC, mac));
    };
    const CommandApduBuffer readPlain(0x00, 0xB0, 0x00, 0x00, Bytes(), 200);
    // Once, checked: both sides send the same bytes and read the same content back.
    startOurs();
    EAC_reset_ssc(eac);
    for (int i = 0; i < batch; ++i) {
        auto wrapped = layer.wrapCommand(readPlain);
        const Bytes sent = wrapped ? encodeCommand(*wrapped) : Bytes();
        if (std::vector<uint8_t>(sent.begin(), sent.end()) != commands[i]) ++failures;
        auto plain = layer.unwrapResponse(ResponseApduBuffer(Bytes(answers[i]), 0x9000));
        const Bytes got = plain ? plain->getData() : Bytes();
        if (!plain || plain->getSw() != 0x9000 || std::vector<uint8_t>(got.begin(), got.end()) != content) ++failures;
        libeacWrap(eac, 0x00, 0xB0, 0x00, 0x00, 200);
        if (libeacUnwrap(eac, answers[i]) != content) ++failures;
    }
    auto oursBatch = [&] {
        startOurs();
        const double start = cpuSeconds();
        for (int i = 0; i < batch; ++i) {
            auto wrapped = layer.wrapCommand(readPlain);
            auto plain = layer.unwrapResponse(ResponseApduBuffer(Bytes(answers[i]), 0x9000));
            if (!wrapped || !plain || plain->getSw() != 0x9000) ++failures;
        }
        return (cpuSeconds() - start) / batch;
    };
    auto libeacBatch = [&] {
        EAC_reset_ssc(eac);
        const double start = cpuSeconds();
        for (int i = 0; i < batch; ++i)
            if (libeacWrap(eac, 0x00, 0xB0, 0x00, 0x00, 200).empty() || libeacUnwrap(eac, answers[i]).empty())
                ++failures;
        return (cpuSeconds() - start) / batch;
    };
    std::vector<double> oursProtection, libeacProtection;
    for (int b = 0; b < batches; ++b) {
        // Each side first in every other batch, as in the PACE runs above.
        if (b % 2 == 0) {
            oursProtection.push_back(oursBatch());
            libeacProtection.push_back(libeacBatch());
        } else {
            libeacProtection.push_back(libeacBatch());
            oursProtection.push_back(oursBatch());
        }
    }
    EAC_CTX_clear_free(eac);
    const Spread op = spread(oursProtection), lp = spread(libeacProtection);
    std::printf(
        "Protecting one READ BINARY of 200 bytes (wrap the command, unwrap the answer), same keys, terminal "
        "CPU per APDU, %d batches of %d:\n",
        batches, batch);
    printSpread("ours", op, 1e6, "us");
    printSpread("libeac", lp, 1e6, "us");
    std::printf("  ratio ours/libeac  min %.2f  median %.2f  (target at most 1.1)\n",
                lp.min > 0 ? op.min / lp.min : 0.0, lp.median > 0 ? op.median / lp.median : 0.0);
    if (failures) std::printf("failures: %d\n", failures);
    return failures ? 1 : 0;
}
