// Fuzz target for the decoders of card answers: FCP, dynamic authentication template, biometric templates,
// single TLVs and ATRs. None may read outside its input or fail other than by a null or false result.
#include <cstddef>
#include <cstdint>

#include "scframework/iso7816/BiometricTemplates.h"
#include "scframework/iso7816/Envelope.h"
#include "scframework/iso7816/Templates.h"

using namespace scframework::iso7816;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bytes input(data, size);
    if (auto fcp = parseFcp(input)) (void)fcp->fileSize;
    if (auto t = parseDynamicAuthenticationTemplate(input)) (void)t->getEncoded();
    for (int type : {2, 8, 16})
        if (auto t = parseBiometricDataTemplate(input, type)) (void)t->getEncoded();
    for (bool content : {false, true})
        if (auto g = parseBiometricInfoTemplateGroup(input, content, true, true, 8)) (void)g->getEncoded();
    if (auto t = buildBiometricDataTemplate(input, false, false, 8)) (void)t->getBitLength();
    if (auto o = createImplicitOctetString(input.data(), input.size())) (void)o->getEncoded();
    (void)Atr(input).getHistoricalBytes();
    TemplateBuilder any;
    any.registerTag(BerTag(0x80), 0, 0, &createOctetString);
    any.registerTag(BerTag(0xA1), 0, 2, &createShortElement);
    (void)any.parse(input.data(), input.size());
    return 0;
}
