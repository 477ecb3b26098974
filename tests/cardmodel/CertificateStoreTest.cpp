// The PKCS #7 certificate store of the platform layer, read back by OpenSSL: on Windows this compares
// the system's certificate store functions with an independent reader.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <openssl/pkcs7.h>

#include "TestPki.h"
#include "platform/CertificateStore.h"

namespace {

using cardmodel_test::Bytes;

std::vector<Bytes> readWithOpenssl(const Bytes& pkcs7)
{
    std::vector<Bytes> out;
    const unsigned char* cursor = pkcs7.data();
    PKCS7* store = d2i_PKCS7(nullptr, &cursor, static_cast<long>(pkcs7.size()));
    if (store == nullptr || !PKCS7_type_is_signed(store)) return out;
    for (int i = 0; store->d.sign->cert != nullptr && i < sk_X509_num(store->d.sign->cert); ++i) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(store->d.sign->cert, i), &der);
        out.emplace_back(der, der + length);
        OPENSSL_free(der);
    }
    PKCS7_free(store);
    return out;
}

#ifdef _WIN32
/// Wine's CertSaveStore writes the SignedData without its ContentInfo and digest algorithms, which
/// OpenSSL (and Windows itself) do not read; the comparison with the peer is for Windows proper.
bool underWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
bool underWine()
{
    return false;
}
#endif

bool contains(const std::vector<Bytes>& list, const Bytes& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(CertificateStore, SavedStoreHoldsEachCertificateOnce)
{
    auto ca = cardmodel_test::issue("Store Root", true, nullptr, 1);
    auto sub = cardmodel_test::issue("Store Issuing", true, &ca, 2);
    Bytes pkcs7;
    ASSERT_TRUE(scframework::platform::saveCertificateStore({ca.der, sub.der, ca.der, Bytes{0x30, 0x00}}, pkcs7));
    const auto peer = readWithOpenssl(pkcs7);
    std::string head;
    for (size_t i = 0; i < pkcs7.size() && i < 48; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", pkcs7[i]);
        head += hex;
    }
    if (!underWine()) {
        EXPECT_EQ(peer.size(), 2u) << head;
        EXPECT_TRUE(contains(peer, ca.der));
        EXPECT_TRUE(contains(peer, sub.der));
    }
    std::vector<Bytes> ours;
    ASSERT_TRUE(scframework::platform::loadCertificateStore(pkcs7, ours));
    EXPECT_EQ(ours.size(), 2u);
    EXPECT_TRUE(contains(ours, ca.der));
    EXPECT_TRUE(contains(ours, sub.der));
    cardmodel_test::release(sub);
    cardmodel_test::release(ca);
}

TEST(CertificateStore, BytesThatAreNoStoreAreRefused)
{
    std::vector<Bytes> out{Bytes{1}};
    EXPECT_FALSE(scframework::platform::loadCertificateStore({}, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(scframework::platform::loadCertificateStore({0x30, 0x03, 0x02, 0x01, 0x01}, out));
    EXPECT_FALSE(scframework::platform::loadCertificateStore(Bytes(64, 0xFF), out));
}

}  // namespace
