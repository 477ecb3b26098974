// Fuzz target: raw peer values of the key agreements (an EC point for ECDH on P-256 and on
// brainpoolP256r1, a DH public value on a group with and without a subgroup order) and
// certificates loaded from card bytes. Each must refuse or agree without reading outside its input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/framework-crypto/CertificateHelper.h"
#include "scframework/framework-crypto/DHKey.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/framework-crypto/ECKey.h"

using namespace scframework::crypto;

namespace {

struct Keys
{
    std::unique_ptr<ECKey> p256 = generateECKey(*findNamedCurve("prime256v1"));
    std::unique_ptr<ECKey> brainpool = generateECKey(*findNamedCurve("brainpoolP256r1"));
    DHKey dh{dh1024_160()};
    DHKey dhNoOrder{DHParameter(dh1024_160().p, dh1024_160().g, BigInteger())};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Keys keys;
    const IntBuffer<std::uint8_t> peer(data, size);
    (void)ECDHKeyAgreement(keys.p256.get()).computeSharedSecret(peer);
    (void)ECDHKeyAgreement(keys.brainpool.get()).computeSharedSecret(peer);
    (void)ECDHKeyAgreement(keys.p256.get()).computeSharedPoint(peer);
    (void)DHKeyAgreement(&keys.dh).computeSharedSecret(peer);
    (void)DHKeyAgreement(&keys.dhNoOrder).computeSharedSecret(peer);

    const CertificateHelper cert = CertificateHelper::load(data, size);
    (void)cert.getEncoded();
    (void)cert.getSubjectPublicKeyInfo();
    (void)cert.getCommonName();
    (void)cert.isEncryptionCapable();
    (void)cert.getKeyUsage();
    (void)cert.getExtendedKeyUsage();
    return 0;
}
