// The openssl command line as the independent peer of the card-service flows: it checks the card's signatures
// against the public keys the service read and makes the cryptograms the card deciphers.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/card/ServiceFlow.h"

namespace cardtest {

inline bool writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline std::vector<unsigned char> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Works in a folder of the test's own; the file names inside it are fixed.
class OpensslCommandPeer : public Peer
{
public:
    explicit OpensslCommandPeer(std::string dir) : m_dir(std::move(dir)) {}
    bool verify(const std::vector<unsigned char>& publicKey, const std::vector<unsigned char>& hash,
                const std::vector<unsigned char>& signature, bool rsa) override
    {
        if (!writeFileBytes(m_dir + "/pub.der", publicKey) || !writeFileBytes(m_dir + "/hash.bin", hash) ||
            !writeFileBytes(m_dir + "/sig.bin", signature))
            return false;
        const std::string command = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + m_dir + "/pub.der -in " +
                                    m_dir + "/hash.bin -sigfile " + m_dir + "/sig.bin" +
                                    (rsa ? " -pkeyopt digest:sha256" : "") + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    std::vector<unsigned char> encrypt(const std::vector<unsigned char>& publicKey,
                                       const std::vector<unsigned char>& plain) override
    {
        if (!writeFileBytes(m_dir + "/pub.der", publicKey) || !writeFileBytes(m_dir + "/plain.bin", plain)) return {};
        const std::string command = "openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + m_dir + "/pub.der -in " +
                                    m_dir + "/plain.bin -out " + m_dir + "/cryptogram.bin >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return {};
        return readWholeFile(m_dir + "/cryptogram.bin");
    }

private:
    std::string m_dir;
};

}  // namespace cardtest
