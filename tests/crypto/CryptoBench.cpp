// Benchmark (not a test): ML-KEM-1024 next to @noble/post-quantum on the same machine, and an ECDH P-256
// agreement next to `openssl speed ecdhp256`.
// Usage: crypto_bench [path of tools/mlkem-vectors]
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include "TestUtil.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/MLKEMKey.h"

using namespace scframework::crypto;

namespace {

// Each operation is timed in a loop by microsPerOp, and its mean is printed beside a figure taken
// from an external command. The keys and the ciphertext are made once, outside the timed lambdas,
// so their cost stays out of the figures. Output of the node script is kept as text and read by
// field, while the openssl line is reduced to its last word. If a command fails, its column shows
// n/a and our own figures still print.
double microsPerOp(const std::function<void()>& fn, double minSeconds = 0.3)
{
    // Five untimed calls come first, so that one-time costs such as cold caches do not enter the
    // mean.
    for (int i = 0; i < 5; ++i) fn();
    auto start = std::chrono::steady_clock::now();
    long n = 0;
    double elapsed = 0;
    // With elapsed starting at 0 the body runs at least once, so n cannot be 0 in the division
    // below.
    while (elapsed < minSeconds) {
        fn();
        ++n;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // For example 1500 calls in 0.3 s give 0.3 * 1e6 / 1500 = 200 microseconds.
    return elapsed * 1e6 / static_cast<double>(n);
}

std::string field(const std::string& text, const std::string& key)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Position 0 restricts the match to the start of the line, and the added space keeps a
        // longer word that begins with the key from matching.
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    }
    return "n/a";
}

}  // namespace

int main(int argc, char** argv)
{
    std::string toolDir = argc > 1 ? argv[1] : CRYPTO_TOOL_DIR;
    IntBuffer<uint8_t> seed(std::vector<uint8_t>(64, 7));
    auto key = MLKEMKey::fromSeed(MLKEM_1024, seed);
    MLKEMEncapsulation enc = key->encapsulate();
    double keygen = microsPerOp([&] { MLKEMKey::fromSeed(MLKEM_1024, seed); });
    double encaps = microsPerOp([&] { key->encapsulate(); });
    double decaps = microsPerOp([&] { key->decapsulate(enc.ciphertext); });

    std::string noble;
    bool haveNoble = cryptotest::run("node " + toolDir + "/mlkem-bench.mjs 2>/dev/null", &noble) == 0;
    std::printf("ML-KEM-1024, microseconds per operation (ours | @noble/post-quantum under node)\n");
    std::printf("  key generation  %10.1f | %s\n", keygen, haveNoble ? field(noble, "keygen").c_str() : "n/a");
    std::printf("  encapsulation   %10.1f | %s\n", encaps, haveNoble ? field(noble, "encapsulate").c_str() : "n/a");
    std::printf("  decapsulation   %10.1f | %s\n", decaps, haveNoble ? field(noble, "decapsulate").c_str() : "n/a");

    NamedCurve p256 = *findNamedCurve("prime256v1");
    auto a = generateECKey(p256);
    auto b = generateECKey(p256);
    ECDHKeyAgreement agreement(a.get());
    IntBuffer<uint8_t> peerPoint(b->getPublicKey());
    double ecdh = microsPerOp([&] { agreement.computeSharedSecret(peerPoint); });
    double ecdhKey = microsPerOp([&] { agreement.computeSharedSecret(b.get()); });
    std::string speed;
    // The status of a pipeline is that of grep, so a missing openssl and a missing result line
    // both lead to n/a.
    bool haveSpeed =
        cryptotest::run("openssl speed -seconds 1 ecdhp256 2>/dev/null | grep '256 bits ecdh'", &speed) == 0;
    std::printf("ECDH P-256, microseconds per agreement\n");
    std::printf("  ours, peer as encoded point (with point checks)  %8.1f\n", ecdh);
    std::printf("  ours, peer as key object                         %8.1f\n", ecdhKey);
    if (haveSpeed) {
        // "... 256 bits ecdh (nistp256)   0.0000s  12345.6" : the last column is operations per second.
        std::istringstream in(speed);
        std::string tok, last;
        while (in >> tok) last = tok;
        double ops = std::stod(last);
        // 12345.6 operations per second become 1e6 / 12345.6, about 81.0 microseconds.
        std::printf("  openssl speed ecdhp256                           %8.1f  (%s op/s)\n", 1e6 / ops, last.c_str());
    } else {
        std::printf("  openssl speed ecdhp256                           n/a\n");
    }
    return 0;
}
