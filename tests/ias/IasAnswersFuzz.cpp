// Fuzz target: the IAS-ECC and Kalm card answers beside the SDO decoders: the profile read (file control
// information of the selections, the PKCS#15 files, the file-system description, the profile description),
// the service's reads of identity and PIN state, the card object's selections and key operations. The first
// byte picks the service and the part (IasAnswersDrive.h); the rest is the card's answers
// (tests/fuzz/AnswerScript.h).
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/AnswerScript.h"
#include "tests/ias/IasAnswersDrive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    fuzzscript::AnswerScript script(data + 1, size - 1);
    fuzzscript::ScriptStack card(script);
    iasfuzz::drive(&card, data[0]);
    return 0;
}
