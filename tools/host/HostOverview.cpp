// The host's tours of a card: the overview in the manner of certutil -scinfo, the containers as a provider
// lists them, and the main job's demonstration.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/StatusCodes.h"
#include "tools/host/HostCommon.h"

namespace tessel::host {

namespace pf = scframework::platform;

namespace {

/// The card's capabilities, the key sizes of each key kind and the free containers.
void printCapabilities(CARD_DATA& cd)
{
    CARD_CAPABILITIES caps{};
    caps.dwVersion = 1;
    if (cd.pfnCardQueryCapabilities(&cd, &caps) == 0)
        std::printf("capabilities: key generation %s, certificate compression %s\n", caps.fKeyGen ? "yes" : "no",
                    caps.fCertificateCompression ? "yes" : "no");
    static const char* const kSpecs[] = {
        "",           "RSA key exchange", "RSA signature", "ECDSA P-256", "ECDSA P-384", "ECDSA P-521",
        "ECDH P-256", "ECDH P-384",       "ECDH P-521"};
    for (DWORD spec = 1; spec <= 8; ++spec) {
        CARD_KEY_SIZES sizes{};
        sizes.dwVersion = 1;
        const DWORD rc = cd.pfnCardQueryKeySizes(&cd, spec, 0, &sizes);
        if (rc == 0)
            std::printf("key sizes %-17s %u to %u bits, default %u\n", kSpecs[spec],
                        static_cast<unsigned>(sizes.dwMinimumBitlen), static_cast<unsigned>(sizes.dwMaximumBitlen),
                        static_cast<unsigned>(sizes.dwDefaultBitlen));
    }
    CARD_FREE_SPACE_INFO space{};
    space.dwVersion = CARD_FREE_SPACE_INFO_CURRENT_VERSION;
    if (cd.pfnCardQueryFreeSpace(&cd, 0, &space) == 0)
        std::printf("containers: %u of %u free\n", static_cast<unsigned>(space.dwKeyContainersAvailable),
                    static_cast<unsigned>(space.dwMaxKeyContainers));
}

/// The containers as the host finds them, in cmapfile, each with its certificate file where it has one; a
/// certificate file of a container that cmapfile does not list is shown too. Index -> its certificate file, or
/// empty.
std::map<unsigned, std::string> containersOnCard(CARD_DATA& cd)
{
    char mscp[] = "mscp";
    std::map<unsigned, std::string> containers;
    {
        PBYTE data = nullptr;
        DWORD length = 0;
        char cmapfile[] = "cmapfile";
        if (cd.pfnCardReadFile(&cd, mscp, cmapfile, 0, &data, &length) == 0) {
            for (DWORD i = 0; i + 1 <= length / 86; ++i)
                if (data[i * 86 + 80] & 1) containers[i];
            hostFree(data);
        }
    }
    LPSTR names = nullptr;
    DWORD size = 0;
    if (cd.pfnCardEnumFiles(&cd, mscp, &names, &size, 0) == 0) {
        for (DWORD pos = 0; pos < size && names[pos];) {
            std::string name(names + pos);
            pos += static_cast<DWORD>(name.size()) + 1;
            if (name.size() != 5 || (name.rfind("ksc", 0) != 0 && name.rfind("kxc", 0) != 0)) continue;
            const unsigned long index = std::strtoul(name.substr(3).c_str(), nullptr, 16);
            containers[static_cast<unsigned>(index)] = name;
        }
        hostFree(names);
    }
    return containers;
}

/// One line for a container: its certificate's key and subject, or without a certificate the kind and size of
/// its own public key.
void printContainer(CARD_DATA& cd, unsigned index, const std::string& name)
{
    char mscp[] = "mscp";
    PBYTE data = nullptr;
    DWORD length = 0;
    X509* cert = nullptr;
    if (!name.empty() && cd.pfnCardReadFile(&cd, mscp, const_cast<char*>(name.c_str()), 0, &data, &length) == 0) {
        const unsigned char* p = data;
        cert = d2i_X509(nullptr, &p, static_cast<long>(length));
        hostFree(data);
    }
    if (cert) {
        char subject[256] = {};
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject - 1);
        EVP_PKEY* key = X509_get0_pubkey(cert);
        std::printf("container %s: %s key of %d bits (%s), certificate %s\n", name.substr(3).c_str(),
                    key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? "RSA" : "EC", key ? EVP_PKEY_get_bits(key) : 0,
                    name.rfind("ksc", 0) == 0 ? "signature" : "key exchange", subject);
        X509_free(cert);
        return;
    }
    // No certificate: the container's own public key tells its kind and size.
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    if (cd.pfnCardGetContainerInfo(&cd, static_cast<BYTE>(index), 0, &info) != 0) {
        std::printf("container %02x: no key\n", index);
        return;
    }
    const bool signature = info.cbSigPublicKey != 0;
    const std::vector<BYTE> blob = takeContainerPublicKey(info);
    const bool rsa = blob.size() >= 2 && blob[0] == 0x06 && blob[1] == 0x02;
    std::printf("container %02x: %s key of %u bits (%s), no certificate\n", index, rsa ? "RSA" : "EC",
                blobKeyBits(blob.data(), static_cast<DWORD>(blob.size())), signature ? "signature" : "key exchange");
}

/// One PIN of the PIN list: kind and purpose, whether this context holds it verified, whether session PINs
/// are offered, and the tries left where the library reports them.
void printPin(CARD_DATA& cd, DWORD pinId, PIN_SET verified)
{
    static const char* const kTypes[] = {"alphanumeric", "external", "challenge-response", "empty"};
    static const char* const kPurposes[] = {"authentication", "digital signature", "encryption",  "non-repudiation",
                                            "administrator",  "primary card",      "unblock only"};
    DWORD length = 0;
    PIN_INFO info{};
    info.dwVersion = PIN_INFO_CURRENT_VERSION;
    DWORD rc =
        cd.pfnCardGetProperty(&cd, CP_CARD_PIN_INFO, reinterpret_cast<PBYTE>(&info), sizeof info, &length, pinId);
    if (rc) {
        std::printf("PIN %u: no information (%s)\n", static_cast<unsigned>(pinId), pf::scardErrorName(rc));
        return;
    }
    const unsigned type = static_cast<unsigned>(info.PinType);
    const unsigned purpose = static_cast<unsigned>(info.PinPurpose);
    std::string line = std::string(type < 4 ? kTypes[type] : "unknown kind") + ", " +
                       (purpose < 7 ? kPurposes[purpose] : "unknown purpose") + ", " +
                       ((verified & (1u << pinId)) ? "verified" : "not verified");
    DWORD strength = 0;
    if (cd.pfnCardGetProperty(&cd, CP_CARD_PIN_STRENGTH_VERIFY, reinterpret_cast<PBYTE>(&strength), sizeof strength,
                              &length, pinId) == 0 &&
        (strength & CARD_PIN_STRENGTH_SESSION_PIN))
        line += ", session PINs";
    // The card's counters: this system's extended PIN record, where the card's library offers it.
    // Otherwise, where session PINs are offered, the status query of a session-PIN verification
    // without data tells a blocked PIN (it sends no PIN and changes nothing).
    DWORD extended[9] = {2};
    DWORD tries = 0xFFFFFFFFu;
    if (type != 2 &&
        cd.pfnCardGetProperty(&cd, TESSEL_WSTR("PIN Information Extended Tessel"), reinterpret_cast<PBYTE>(extended),
                              sizeof extended, &length, pinId) == 0 &&
        extended[5] != 0xFFFFFFFFu) {
        if (extended[5] == 0)
            line += ", blocked";
        else
            line += ", " + std::to_string(extended[5]) + " of " + std::to_string(extended[4]) + " tries left";
    } else if (type != 2 && (strength & CARD_PIN_STRENGTH_SESSION_PIN) &&
               cd.pfnCardAuthenticateEx(&cd, pinId, CARD_AUTHENTICATE_SESSION_PIN, nullptr, 0, nullptr, nullptr,
                                        &tries) == SCARD_W_CHV_BLOCKED) {
        line += ", blocked";
    }
    std::printf("PIN %u: %s\n", static_cast<unsigned>(pinId), line.c_str());
}

/// The PINs of the card's PIN list, one line each.
void printPins(CARD_DATA& cd)
{
    DWORD length = 0;
    PIN_SET pins = 0;
    if (DWORD rc =
            cd.pfnCardGetProperty(&cd, CP_CARD_LIST_PINS, reinterpret_cast<PBYTE>(&pins), sizeof pins, &length, 0)) {
        std::printf("PINs: not reported (0x%08X, %s)\n", static_cast<unsigned>(rc), pf::scardErrorName(rc));
        return;
    }
    PIN_SET verified = 0;
    if (cd.pfnCardGetProperty(&cd, CP_CARD_AUTHENTICATED_STATE, reinterpret_cast<PBYTE>(&verified), sizeof verified,
                              &length, 0) != 0)
        verified = 0;
    for (DWORD pinId = 1; pinId <= 7; ++pinId)
        if (pins & (1u << pinId)) printPin(cd, pinId, verified);
}

// The containers with their key sizes, their certificate files as PEM, and msroots when the card offers it.
int containerTour(CARD_DATA& cd)
{
    std::printf("\n== Containers\n");
    for (DWORD index = 0; index < 32; ++index) {
        CONTAINER_INFO info{};
        info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
        if (cd.pfnCardGetContainerInfo(&cd, static_cast<BYTE>(index), 0, &info) != 0) continue;
        if (info.cbSigPublicKey)
            std::printf("container %02u: signature key of %u bits\n", static_cast<unsigned>(index),
                        blobKeyBits(info.pbSigPublicKey, info.cbSigPublicKey));
        if (info.cbKeyExPublicKey)
            std::printf("container %02u: key-exchange key of %u bits\n", static_cast<unsigned>(index),
                        blobKeyBits(info.pbKeyExPublicKey, info.cbKeyExPublicKey));
        hostFree(info.pbSigPublicKey);
        hostFree(info.pbKeyExPublicKey);
    }
    std::printf("\n== Certificates\n");
    LPSTR names = nullptr;
    DWORD size = 0;
    char mscp[] = "mscp";
    if (DWORD rc = cd.pfnCardEnumFiles(&cd, mscp, &names, &size, 0)) return fail("CardEnumFiles", rc);
    std::vector<std::string> files;
    for (DWORD pos = 0; pos < size && names[pos];) {
        std::string name(names + pos);
        pos += static_cast<DWORD>(name.size()) + 1;
        files.push_back(name);
    }
    hostFree(names);
    int rc = 0;
    for (const std::string& name : files)
        if (rc == 0 && name.size() == 5 && (name.rfind("ksc", 0) == 0 || name.rfind("kxc", 0) == 0))
            rc = readFile(cd, "mscp/" + name);
    for (const std::string& name : files)
        if (rc == 0 && name == "msroots") rc = readFile(cd, "mscp/msroots");
    return rc;
}

}  // namespace

// What the card holds, in the manner of certutil -scinfo: capabilities, key sizes, the containers and their
// certificates, and the PINs with their tries left where the library reports them.
int overview(const Options& opt, int, char**)
{
    return withCard(opt, [&](CARD_DATA& cd) {
        printCapabilities(cd);
        for (const auto& [index, name] : containersOnCard(cd)) printContainer(cd, index, name);
        printPins(cd);
        return 0;
    });
}

// What a provider reads to list a card's keys and certificates: the container map, the public keys of each
// valid container and its certificate files, and msroots.
int containers(const Options& o, int, char**)
{
    return withCard(o, [&](CARD_DATA& cd) {
        char mscp[] = "mscp";
        char cmapfile[] = "cmapfile";
        PBYTE map = nullptr;
        DWORD size = 0;
        if (DWORD rc = cd.pfnCardReadFile(&cd, mscp, cmapfile, 0, &map, &size)) return fail("CardReadFile", rc);
        std::vector<CONTAINER_MAP_RECORD> records(size / sizeof(CONTAINER_MAP_RECORD));
        if (!records.empty()) std::memcpy(records.data(), map, records.size() * sizeof(CONTAINER_MAP_RECORD));
        hostFree(map);
        // A container without a certificate has no file: only the files the directory lists are read.
        LPSTR names = nullptr;
        DWORD namesSize = 0;
        if (DWORD error = cd.pfnCardEnumFiles(&cd, mscp, &names, &namesSize, 0)) return fail("CardEnumFiles", error);
        std::set<std::string> files;
        for (DWORD pos = 0; pos < namesSize && names[pos];) {
            files.insert(names + pos);
            pos += static_cast<DWORD>(std::strlen(names + pos)) + 1;
        }
        hostFree(names);
        auto certificate = [&](const char* prefix, size_t index) {
            char name[8];
            std::snprintf(name, sizeof name, "%s%02X", prefix, static_cast<unsigned>(index));
            return files.count(name) ? readFile(cd, std::string("mscp/") + name) : 0;
        };
        int rc = 0;
        for (size_t index = 0; index < records.size() && rc == 0; ++index) {
            if (!(records[index].bFlags & CONTAINER_MAP_VALID_CONTAINER)) continue;
            CONTAINER_INFO info{};
            info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
            if (DWORD error = cd.pfnCardGetContainerInfo(&cd, static_cast<BYTE>(index), 0, &info))
                return fail("CardGetContainerInfo", error);
            if (info.cbSigPublicKey) {
                std::printf("container %02u: signature key of %u bits\n", static_cast<unsigned>(index),
                            blobKeyBits(info.pbSigPublicKey, info.cbSigPublicKey));
                rc = certificate("ksc", index);
            }
            if (info.cbKeyExPublicKey && rc == 0) {
                std::printf("container %02u: key-exchange key of %u bits\n", static_cast<unsigned>(index),
                            blobKeyBits(info.pbKeyExPublicKey, info.cbKeyExPublicKey));
                rc = certificate("kxc", index);
            }
            hostFree(info.pbSigPublicKey);
            hostFree(info.pbKeyExPublicKey);
        }
        return rc == 0 && files.count("msroots") ? readFile(cd, "mscp/msroots") : rc;
    });
}

// The demonstration: what the library shows of the card in the first reader.
int mainJob(const Options& o, int argc, char** argv)
{
    g_verbose = true;  // the tour shows the way to the card as well
    banner(o, argc, argv);
    std::printf("\n== PC/SC readers\n");
    if (int rc = readers(o, argc, argv)) return rc;
    std::printf("\n== The minidriver on the card\n");
    return withCard(o, [&](CARD_DATA& cd) {
        int rc = listFiles(cd, "");
        if (rc == 0) rc = listFiles(cd, "mscp");
        for (const char* f : {"cardid", "cardcf", "cardapps", "mscp/cmapfile"})
            if (rc == 0) rc = readFile(cd, f);
        if (rc == 0) rc = fileInfo(cd, "cardcf");
        if (rc == 0) rc = containerTour(cd);
        return rc;
    });
}

}  // namespace tessel::host
