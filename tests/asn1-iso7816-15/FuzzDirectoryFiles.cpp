// Fuzz target for the readers of directory files and the decoders of their entries: every kind of
// directory, the object directory, CIAInfo and application records, decoded from untrusted bytes
// and, where they decode, encoded again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/DirectoryFile.h"

using namespace scframework::iso7816_15;

namespace {

template <class T>
void reencode(const T& value)
{
    try {
        SNACC::AsnBuf buf;
        value.BEnc(buf);
    } catch (const std::exception&) {
        // A decoded value may lack what an encoder requires; refusing is fine, crashing is not.
    }
}

template <class T>
void directory(const std::vector<std::uint8_t>& content)
{
    const DirectoryEntries<T> read = decodeDirectoryEntries<T>(content);
    for (const T& entry : read.entries) reencode(entry);
}

template <class T>
void single(const std::vector<std::uint8_t>& content)
{
    T value;
    if (decodeEntry(content, value)) reencode(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> content(data, data + size);
    directory<PrivateKeyChoice>(content);
    directory<PublicKeyChoice>(content);
    directory<SecretKeyChoice>(content);
    directory<CertificateChoice>(content);
    directory<DataContainerObjectChoice>(content);
    directory<AuthenticationObjectChoice>(content);
    const ODContent od = readObjectDirectory(content);
    reencode(od);
    // The generated decoders on their own, without the splitter's nesting bound in front.
    single<PrivateKeyChoice>(content);
    single<PublicKeyChoice>(content);
    single<CertificateChoice>(content);
    single<AuthenticationObjectChoice>(content);
    single<CIOChoice>(content);
    // Whole files that are one structure.
    for (const auto& element : splitDirectoryEntries(content).entries) {
        single<CIAInfo>(element);
        single<DIRRecord>(element);
        single<FileSystem>(element);
        single<KSPDataValue>(element);
    }
    return 0;
}
