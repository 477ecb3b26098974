// Helpers of the crypto tests: hex conversion, files under data/, running the openssl command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cryptotest {

std::vector<uint8_t> hex(const std::string& text);
std::string toHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> bytes(const std::string& text);
/// Path of a file under tests/crypto/data.
std::string dataPath(const std::string& name);
/// Writes bytes to a fresh file in a per-process temporary folder and returns its path.
std::string writeTemp(const std::string& name, const std::vector<uint8_t>& data);
std::vector<uint8_t> readFile(const std::string& path);
/// Runs a shell command; returns its exit status and fills `output` with its standard output.
int run(const std::string& command, std::string* output = nullptr);
bool haveOpensslCli();

}  // namespace cryptotest
