// Certificates made by the openssl command line decode with the generated types to what OpenSSL
// reads from them, re-encode byte for byte, and still verify.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

#include "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.h"
#include "tests/asn1/AllocationLimit.h"
#include "tests/asn1/CertFixtures.h"
#include "tests/asn1/DerTest.h"

using namespace asn1test;
using namespace scframework::asn1;

namespace {

// Brings the runtime's text into the dotted form of objText, so that the two can be compared as
// strings. For "{ 1 2 840 }" the leading "{ " adds nothing, each later run of other characters
// becomes one dot, and the dot after 840 is removed at the end, which gives "1.2.840".
std::string oidText(const SNACC::AsnOid& oid)
{
    std::ostringstream os;
    oid.Print(os);
    std::string s = os.str();
    // the runtime prints "{ 1 2 840 ... }"; compare as dotted text
    std::string dotted;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            dotted.push_back(c);
        } else if (!dotted.empty() && dotted.back() != '.') {
            dotted.push_back('.');
        }
    }
    while (!dotted.empty() && dotted.back() == '.') dotted.pop_back();
    return dotted;
}

std::string objText(const ASN1_OBJECT* obj)
{
    char buf[128];
    // The last argument 1 asks for the numeric form even where OpenSSL knows a name for the
    // object, since oidText yields numbers only.
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return buf;
}

// The content octets of the INTEGER, without tag and length. The explicit length matters because a
// serial number may contain zero octets.
std::string intBytes(const SNACC::AsnInt& i)
{
    return std::string(reinterpret_cast<const char*>(i.c_str()), i.length());
}

}  // namespace

TEST(Certificate, OpensslCertificatesDecodeToOpensslsFieldsAndReencodeExactly)
{
    for (const char* name : kCertFixtures) {
        SCOPED_TRACE(name);
        X509Ptr x = loadPem(name);
        const std::string der = derOf(x.get());

        Certificate cert;
        ASSERT_EQ(decode(cert, der), der.size());
        EXPECT_EQ(encode(cert), der);

        const CertificateToBeSigned& tbs = cert.toBeSigned;
        // version: absent for version 1, else the number OpenSSL reports
        if (X509_get_version(x.get()) == 0) {
            EXPECT_EQ(tbs.version, nullptr);
        } else {
            ASSERT_NE(tbs.version, nullptr);
            // Both sides count from zero, so a version 3 certificate gives 2 here.
            EXPECT_EQ(static_cast<long>(*tbs.version), X509_get_version(x.get()));
        }
        // serial number: the content octets of OpenSSL's INTEGER
        const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
        unsigned char* sp = nullptr;
        int sn = i2d_ASN1_INTEGER(serial, &sp);
        std::string serialDer(reinterpret_cast<char*>(sp), static_cast<std::size_t>(sn));
        OPENSSL_free(sp);
        // Two octets are dropped, the tag and a one-octet length. This holds while the serial
        // number has fewer than 128 content octets.
        EXPECT_EQ(intBytes(tbs.serialNumber), serialDer.substr(2));

        const X509_ALGOR* sigAlg = nullptr;
        X509_get0_signature(nullptr, &sigAlg, x.get());
        const ASN1_OBJECT* sigOid = nullptr;
        X509_ALGOR_get0(&sigOid, nullptr, nullptr, sigAlg);
        EXPECT_EQ(oidText(cert.algorithm.algorithm), objText(sigOid));
        // A certificate names its signature algorithm twice, once inside the signed part and once
        // beside the signature, and both must match OpenSSL's.
        EXPECT_EQ(oidText(tbs.signature.algorithm), objText(sigOid));

        ASSERT_EQ(tbs.subject.choiceId, Name::rdnSequenceCid);
        // OpenSSL counts the attributes of the name while rdnSequence counts its RDNs. The two
        // numbers are equal only where each RDN holds one attribute, hence the correction for the
        // one fixture that groups two.
        EXPECT_EQ(tbs.subject.rdnSequence->size(),
                  static_cast<std::size_t>(X509_NAME_entry_count(X509_get_subject_name(x.get())) -
                                           (std::string(name) == "ec-leaf.pem" ? 1 : 0)));  // one RDN holds two

        int extCount = X509_get_ext_count(x.get());
        if (extCount == 0) {
            // A certificate without extensions must leave the pointer null, not pointing to an
            // empty list.
            EXPECT_EQ(tbs.extensions, nullptr);
        } else {
            ASSERT_NE(tbs.extensions, nullptr);
            // This has to be an ASSERT: the loop below advances OpenSSL's index in step with the
            // list, and X509_get_ext returns null past the last extension.
            ASSERT_EQ(tbs.extensions->size(), static_cast<std::size_t>(extCount));
            int i = 0;
            for (const Extension& e : *tbs.extensions) {
                X509_EXTENSION* oe = X509_get_ext(x.get(), i++);
                EXPECT_EQ(oidText(e.extnId), objText(X509_EXTENSION_get_object(oe)));
                // A null `critical` means that the field was absent, which stands for its default
                // FALSE. The pointer test comes first so that an absent field compares equal to
                // OpenSSL's 0.
                EXPECT_EQ(e.critical != nullptr && static_cast<bool>(*e.critical),
                          X509_EXTENSION_get_critical(oe) == 1);
                const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(oe);
                EXPECT_EQ(std::string(e.extnValue.c_str(), e.extnValue.Len()),
                          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                      static_cast<std::size_t>(ASN1_STRING_length(v))));
            }
        }
        // The public key bits are OpenSSL's.
        X509_PUBKEY* pub = X509_get_X509_PUBKEY(x.get());
        const unsigned char* pk = nullptr;
        int pkLen = 0;
        X509_PUBKEY_get0_param(nullptr, &pk, &pkLen, nullptr, pub);
        EXPECT_EQ(tbs.subjectPublicKeyInfo.subjectPublicKey.length(), static_cast<std::size_t>(pkLen));
        EXPECT_EQ(std::memcmp(tbs.subjectPublicKeyInfo.subjectPublicKey.data(), pk, pkLen), 0);
    }
}

// The signature covers the exact octets of the signed part, so it verifies after decoding, copying
// and encoding only if those octets came back unchanged. The fixtures are self-signed, which is
// why the key inside each certificate can check it.
TEST(Certificate, ReencodedSelfSignedCertificatesVerify)
{
    for (const char* name : kCertFixtures) {
        SCOPED_TRACE(name);
        X509Ptr x = loadPem(name);
        Certificate cert;
        decode(cert, derOf(x.get()));
        // Copy through the generated types (assignment, then a new encoding).
        Certificate copy;
        copy = cert;
        const std::string der = encode(copy);

        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        // d2i_X509 moves the pointer it is given past the octets it read, so it gets the separate
        // variable `p`.
        X509Ptr back(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(back);
        // The key still belongs to `back` and must not be freed here.
        EVP_PKEY* key = X509_get0_pubkey(back.get());
        EXPECT_EQ(X509_verify(back.get(), key), 1);

        // and the openssl command line accepts it as its own trust anchor
        const std::string file = testing::TempDir() + "reencoded-" + name;
        {
            // The enclosing block closes the BIO, so the PEM text is completely written before the
            // openssl command opens the file.
            std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(file.c_str(), "w"), BIO_free);
            ASSERT_TRUE(out);
            ASSERT_EQ(PEM_write_bio_X509(out.get(), back.get()), 1);
        }
        // Without -check_ss_sig the command does not check the signature of a self-signed trust
        // anchor, and the run would say little about the encoding. The two -no options keep the
        // system's own certificates out of the result.
        const std::string cmd =
            "openssl verify -no-CApath -no-CAstore -check_ss_sig -CAfile '" + file + "' '" + file + "' >/dev/null 2>&1";
        // The skip comes after X509_verify, so this certificate has been checked in process even
        // where the command is missing.
        if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command line";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::remove(file.c_str());
    }
}

// The counterpart of the test above: it shows that X509_verify does notice a change in the signed
// part, so its success there means something.
TEST(Certificate, TamperedReencodingNoLongerVerifies)
{
    X509Ptr x = loadPem("rsa-ca.pem");
    Certificate cert;
    decode(cert, derOf(x.get()));
    // One more RDN in the subject changes the signed bytes.
    cert.toBeSigned.subject.rdnSequence->push_back(cert.toBeSigned.subject.rdnSequence->front());
    const std::string der = encode(cert);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr back(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // The added RDN is a copy of a valid one, so the certificate still parses and only its
    // signature is wrong.
    ASSERT_TRUE(back);
    // X509_verify returns 0 for a wrong signature and a negative value for other errors. Either
    // counts as not verified.
    EXPECT_NE(X509_verify(back.get(), X509_get0_pubkey(back.get())), 1);
}

TEST(Certificate, UniqueIdentifiersComeBeforeTheExtensions)
{
    X509Ptr x = loadPem("ec-leaf.pem");
    Certificate cert;
    decode(cert, derOf(x.get()));
    CertificateToBeSigned& tbs = cert.toBeSigned;
    const unsigned char issuerUid[] = {0xA5, 0x5A};
    tbs.issuerUniqueIdentifier = new SNACC::AsnBits(issuerUid, 16);
    // The length is in bits. Twelve bits of A5 5A take two octets, of which the last has 4 unused
    // bits.
    tbs.subjectUniqueIdentifier = new SNACC::AsnBits(issuerUid, 12);
    SNACC::AsnBuf b;
    SNACC::AsnLen len = tbs.BEnc(b);
    b.ResetMode();
    std::string der(len, '\0');
    b.GetSeg(der.data(), static_cast<long>(len));

    // The openssl command line reads the identifiers where X.509 puts them.
    const std::string file = testing::TempDir() + "tbs-uid.der";
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // openssl reads it.
    std::ofstream(file, std::ios::binary) << der;
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command line";
    const std::string out = testing::TempDir() + "tbs-uid.txt";
    ASSERT_EQ(std::system(("openssl asn1parse -inform DER -in '" + file + "' > '" + out + "'").c_str()), 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // asn1parse prints a context-specific tag n as "cont [ n ]" and lists the elements in the
    // order of the data, so text positions stand for the order of the fields.
    const auto i1 = text.find("cont [ 1 ]"), i2 = text.find("cont [ 2 ]"), i3 = text.find("cont [ 3 ]");
    ASSERT_NE(i1, std::string::npos);
    ASSERT_NE(i2, std::string::npos);
    ASSERT_NE(i3, std::string::npos);
    EXPECT_LT(i1, i2);
    EXPECT_LT(i2, i3);
    // Tag [1] in primitive form, length 3, no unused bits, then both octets. The explicit count 5
    // is needed because the zero octet would otherwise end the string early.
    EXPECT_NE(der.find(std::string("\x81\x03\x00\xA5\x5A", 5)), std::string::npos);
    // Here the unused-bits octet is 04, as 2 * 8 - 12 = 4. The search stops before the last octet,
    // of which only the upper half belongs to the value.
    EXPECT_NE(der.find(std::string("\x82\x03\x04\xA5", 4)), std::string::npos);

    CertificateToBeSigned again;
    EXPECT_EQ(decode(again, der), der.size());
    ASSERT_NE(again.issuerUniqueIdentifier, nullptr);
    // The bit length must survive the round trip; a decoder that counted whole octets would report
    // 16.
    EXPECT_EQ(again.subjectUniqueIdentifier->BitLen(), 12u);
    EXPECT_EQ(encode(again), der);
    std::remove(file.c_str());
    std::remove(out.c_str());
}

namespace {

// Writes tag, length and content with the shortest length form, as DER asks. A content of 300
// octets (0x12C) gets the length 82 01 2C, where each cast keeps the low 8 bits. Three length
// octets are the most it writes, so the content must stay below 2^24 octets.
std::string tlv(unsigned char tag, const std::string& content)
{
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else if (n < 0x100) {
        out += {'\x81', static_cast<char>(n)};
    } else if (n < 0x10000) {
        out += {'\x82', static_cast<char>(n >> 8), static_cast<char>(n)};
    } else {
        out += {'\x83', static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    }
    return out + content;
}

// A certificate whose signature algorithm is the user-certificate attribute (2.5.4.36, registered
// with Certificate) with the certificate of the level below as its parameters.
std::string nestedCertificate(const std::string& tbs, int depth)
{
    std::string cert = tlv(0x30, tbs + tlv(0x30, fromHex("0603 2A0304")) + fromHex("030100"));
    for (int i = 0; i < depth; ++i) {
        // The previous certificate goes directly behind the OID, inside the AlgorithmIdentifier,
        // so the result is built from the inside out and holds depth + 1 certificates.
        cert = tlv(0x30, tbs + tlv(0x30, fromHex("0603 550424") + cert) + fromHex("030100"));
    }
    return cert;
}

}  // namespace

// Each level makes the decoder call itself again, so without a bound the input would decide how
// much stack is used. The test fixes only that 8 levels pass and 200 are refused, not where the
// limit lies.
TEST(Certificate, NestingThroughRegisteredParametersIsBounded)
{
    X509Ptr x = loadPem("ec-leaf.pem");
    Certificate outer;
    decode(outer, derOf(x.get()));
    const std::string tbs = encode(outer.toBeSigned);

    const std::string fine = nestedCertificate(tbs, 8);
    Certificate c;
    ASSERT_EQ(decode(c, fine), fine.size());
    // Shows that the parameters were decoded as a Certificate and not kept as raw octets. Raw
    // octets would involve no recursion, and the deep case would then prove nothing.
    EXPECT_NE(dynamic_cast<Certificate*>(c.algorithm.parameters->value), nullptr);
    EXPECT_EQ(encode(c), fine);

    const std::string deep = nestedCertificate(tbs, 200);
    try {
        Certificate d;
        decode(d, deep);
        FAIL() << "decoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_EQ(e.m_errorCode, DECODE_ERROR);
        EXPECT_STREQ(e.what(), "ANY DEFINED BY values nested too deeply");
    }
}

// The parameters of an unregistered signature algorithm, read as an unknown value, whose nested
// lengths run far past the data: refused before anything of that size is allocated.
TEST(Certificate, FarLengthsInAlgorithmParametersAreRefusedBeforeAllocating)
{
    X509Ptr x = loadPem("ec-leaf.pem");
    Certificate outer;
    decode(outer, derOf(x.get()));
    const std::string tbs = encode(outer.toBeSigned);
    // The inner length fits the outer one, so only a comparison with the data present exposes
    // them. In the first body the outer element claims 0x7FFFFFFF octets, the inner header takes 6
    // of them, and the 0x7FFFFFF0 claimed next is less than the 0x7FFFFFF9 left. The second body
    // does the same with 8-octet lengths, the third inside an indefinite-length element.
    const char* const bodies[] = {
        "3084 7FFFFFFF 0084 7FFFFFF0",
        "3088 7FFFFFFFFFFFFFFF 0088 7FFFFFFFFFFFFFF0",
        "A080 3084 7FFFFFFF 0084 7FFFFFF0 0000",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        // The levels around the body have indefinite lengths, so no enclosing length contradicts
        // the claims in it. The pairs of zero octets close the parameters, the algorithm and,
        // after the empty signature, the certificate.
        const std::string cert =
            fromHex("3080") + tbs + fromHex(std::string("3080 0603 2A0304 A180 ") + body + " 0000 0000 030100 0000");
        // Created after the input is built, so the watch sees only what happens from here on, and
        // renewed for each body.
        asn1test::AllocationWatch watch;
        try {
            Certificate c;
            decode(c, cert);
            ADD_FAILURE() << "decoded";
        } catch (const SNACC::SnaccException& e) {
            // Where the runtime's length type has 4 octets (Windows), an 8-octet length is refused
            // as an overflow while it is read.
            if (sizeof(SNACC::AsnLen) >= 8 || std::string(e.what()) != "length overflow") {
                EXPECT_EQ(e.m_errorCode, DECODE_ERROR);
                EXPECT_STREQ(e.what(), "elmtLen requests for too much data");
            }
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "the decoder asked for more than the limit";
        }
        // Much tighter than the 16 MiB at which the watch refuses, so an oversized request that
        // was still granted is noticed too.
        EXPECT_LT(watch.largest(), std::size_t{1} << 20);
    }
}

// The version 1 certificate has neither version nor extensions, so a member left over from the
// first decoding would show both in the pointers and in the new encoding.
TEST(Certificate, DecodingIntoAUsedObjectKeepsNothingOfTheEarlierValue)
{
    const std::string rsa = derOf(loadPem("rsa-ca.pem").get());
    const std::string v1 = derOf(loadPem("v1.pem").get());
    Certificate c;
    decode(c, rsa);
    ASSERT_EQ(decode(c, v1), v1.size());
    EXPECT_EQ(c.toBeSigned.extensions, nullptr);
    EXPECT_EQ(c.toBeSigned.version, nullptr);
    EXPECT_EQ(encode(c), v1);
    decode(c, rsa);
    EXPECT_EQ(encode(c), rsa);
}
