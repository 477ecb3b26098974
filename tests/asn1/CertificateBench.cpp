// Certificate decodes and encodes per second with the generated types, next to OpenSSL's
// d2i_X509 and i2d_X509 on the same certificates, in one run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.h"
#include "tests/asn1/CertFixtures.h"

using namespace asn1test;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double perSecond(F&& op)
{
    // Grow the batch until it runs for a measurable time, then time it.
    for (long n = 64;; n *= 2) {
        const auto start = Clock::now();
        for (long i = 0; i < n; ++i) op();
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (s > 0.4) return static_cast<double>(n) / s;
    }
}

std::string encodeCert(const scframework::asn1::Certificate& c)
{
    SNACC::AsnBuf b;
    SNACC::AsnLen len = c.BEnc(b);
    b.ResetMode();
    std::string out(len, '\0');
    b.GetSeg(out.data(), static_cast<long>(len));
    return out;
}

}  // namespace

int main()
{
    std::printf("%-12s %6s %14s %14s %14s %14s\n", "certificate", "bytes", "decode/s", "d2i_X509/s", "encode/s",
                "i2d_X509/s");
    for (const char* name : kCertFixtures) {
        X509Ptr x = loadPem(name);
        const std::string der = derOf(x.get());

        volatile std::size_t sink = 0;
        const double dec = perSecond([&] {
            SNACC::AsnBuf in(der.data(), der.size());
            SNACC::AsnLen used = 0;
            scframework::asn1::Certificate c;
            c.BDec(in, used);
            sink = sink + used;
        });
        const double d2i = perSecond([&] {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
            X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            sink = sink + (c != nullptr);
            X509_free(c);
        });
        scframework::asn1::Certificate cert;
        {
            SNACC::AsnBuf in(der.data(), der.size());
            SNACC::AsnLen used = 0;
            cert.BDec(in, used);
        }
        if (encodeCert(cert) != der) {
            std::fprintf(stderr, "%s: re-encoding differs\n", name);
            return 1;
        }
        const double enc = perSecond([&] { sink = sink + encodeCert(cert).size(); });
        // i2d_X509 of a parsed certificate writes its cached encoding; a fresh i2d after a change
        // would re-encode. Both sides write the whole certificate into a new buffer here.
        const double i2d = perSecond([&] {
            unsigned char* p = nullptr;
            int n = i2d_X509(x.get(), &p);
            sink = sink + static_cast<std::size_t>(n);
            OPENSSL_free(p);
        });
        std::printf("%-12s %6zu %14.0f %14.0f %14.0f %14.0f\n", name, der.size(), dec, d2i, enc, i2d);
    }
    return 0;
}
