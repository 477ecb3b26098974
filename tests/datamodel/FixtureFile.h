// Reads the hand-written hex fixtures of tests/datamodel/data: hex bytes, "#" comments and
// "@name.hex" lines that insert another fixture.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace scframework::datamodel::testing {

// Turns a text of two-digit hex words into bytes, in reading order. Each line is cut at its first
// '#' and split at white space; an '@' word is replaced by the bytes of the fixture it names, read
// by a recursive call. A failure at any depth throws, so no caller gets a partial result.
inline std::vector<unsigned char> readHexFixture(const std::filesystem::path& file, int depth = 0)
{
    // The first call has depth 0, so includes may nest eight deep; a fixture that includes itself
    // ends here.
    if (depth > 8) throw std::runtime_error("fixture includes nest too deep: " + file.string());
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open fixture " + file.string());
    std::vector<unsigned char> bytes;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t comment = line.find('#');
        if (comment != std::string::npos) line.resize(comment);
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            if (word[0] == '@') {
                // The name is resolved against the directory of the including fixture, not the
                // working directory.
                const std::vector<unsigned char> part = readHexFixture(file.parent_path() / word.substr(1), depth + 1);
                bytes.insert(bytes.end(), part.begin(), part.end());
                continue;
            }
            // Checked before std::stoul, which would accept "+5" and read "5g" as 5.
            if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
                !std::isxdigit(static_cast<unsigned char>(word[1])))
                throw std::runtime_error("bad byte \"" + word + "\" in " + file.string());
            bytes.push_back(static_cast<unsigned char>(std::stoul(word, nullptr, 16)));
        }
    }
    return bytes;
}

}  // namespace scframework::datamodel::testing
