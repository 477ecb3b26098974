// Turns hex fixtures into binary fuzz seeds: datamodel_corpus_tool OUTDIR KIND FIXTURE [KIND FIXTURE ...]
// writes OUTDIR/<fixture name>.bin holding the kind byte and the fixture's bytes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/datamodel/FixtureFile.h"

int main(int argc, char** argv)
{
    if (argc < 4 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: %s OUTDIR KIND FIXTURE [KIND FIXTURE ...]\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path out = argv[1];
        std::filesystem::create_directories(out);
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::filesystem::path fixture = argv[i + 1];
            auto bytes = scframework::datamodel::testing::readHexFixture(fixture);
            bytes.insert(bytes.begin(), static_cast<unsigned char>(std::stoi(argv[i])));
            std::ofstream file(out / (fixture.stem().string() + ".bin"), std::ios::binary);
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!file) throw std::runtime_error("cannot write seed for " + fixture.string());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
