// Helpers of the crypto tests.
#include "TestUtil.h"

#ifdef _WIN32
#include <process.h>
#define popen _popen
#define pclose _pclose
#define getpid _getpid
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#ifndef CRYPTO_TEST_DATA_DIR
#error CRYPTO_TEST_DATA_DIR must be defined
#endif

namespace cryptotest {

// Pairs up hex digits and skips all other characters, so "3F 00" and "3F:00" both give 63, 0. A
// "0x" prefix does not work: its 0 counts as a digit, so "0x3F" has three digits and throws.
std::vector<uint8_t> hex(const std::string& text)
{
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex");
    return out;
}

std::string toHex(const std::vector<uint8_t>& b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

std::vector<uint8_t> bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string dataPath(const std::string& name)
{
    return std::string(CRYPTO_TEST_DATA_DIR) + "/" + name;
}

static std::string tempDir()
{
    // The lambda runs once per process, on the first call, and later calls reuse the folder. The
    // process id in the name keeps test programs that run side by side apart.
    static std::string dir = [] {
        auto p = std::filesystem::temp_directory_path() / ("sc_crypto_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(p);
        return p.string();
    }();
    return dir;
}

std::string writeTemp(const std::string& name, const std::vector<uint8_t>& data)
{
    std::string path = tempDir() + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // The stream's destructor flushes and closes the file on return, so the caller can hand the
    // path to another process at once.
    return path;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int run(const std::string& command, std::string* output)
{
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // The pipe is read to its end first: pclose waits for the child, and a child blocked on a full
    // pipe would not exit.
    int rc = pclose(p);
    if (output != nullptr) *output = out;
#ifdef _WIN32
    return rc;
#else
    // A command ended by a signal has no exit status and gives -1, the same as a failed popen.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
}

bool haveOpensslCli()
{
    return run("openssl version >/dev/null 2>&1") == 0;
}

}  // namespace cryptotest
