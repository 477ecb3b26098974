// Fuzz driver for builds without libFuzzer: replays a corpus, then mutates it for a bounded time.
//
// Usage: target [-max_total_time=N] [-seed=N] [-runs=N] [corpus-dir-or-file ...]
// Exits non-zero only through a crash or a sanitizer report inside the target.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Gathers the inputs named on the command line into one in-memory corpus and passes each to the
// target's entry point unchanged. It then loops: copy a random entry, let mutate change the copy,
// run it. The copies are never added back, so each one is at most four mutation rounds away from a
// loaded entry. One generator makes all the random choices, so repeating a run needs the same seed
// and the same corpus in the same order.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
#ifndef _WIN32
// Optional, as with libFuzzer: run once before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
#endif

namespace {

using Input = std::vector<uint8_t>;

// Appends one entry even when the file is empty or cannot be opened, since the stream then yields
// no bytes; the target gets that entry as a zero-length input.
void loadFile(const std::filesystem::path& p, std::vector<Input>& corpus)
{
    std::ifstream in(p, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes in place through one to four random edits. The input must not be an element of corpus,
// because the splice inserts from a corpus entry while the input grows. On an empty input only the
// insert and splice cases can have an effect.
void mutate(Input& in, std::mt19937_64& rng, const std::vector<Input>& corpus)
{
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 7) {
            case 0:  // flip a bit
                if (!in.empty()) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // set a byte to an interesting value
                if (!in.empty()) {
                    static const uint8_t vals[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0xFF};
                    in[rng() % in.size()] = vals[rng() % sizeof(vals)];
                }
                break;
            case 2:  // insert random bytes
            {
                size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
                size_t n = 1 + rng() % 8;
                // The position stays fixed, so each new byte lands in front of the one drawn
                // before it.
                for (size_t i = 0; i < n; ++i)
                    in.insert(in.begin() + static_cast<long>(pos), static_cast<uint8_t>(rng()));
                break;
            }
            case 3:  // erase a range
                if (!in.empty()) {
                    size_t pos = rng() % in.size();
                    // Bounded by what follows pos: with 10 bytes and pos 7, n is 1 to 3, so the
                    // range ends at 10 at the latest.
                    size_t n = 1 + rng() % std::min<size_t>(16, in.size() - pos);
                    in.erase(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n));
                }
                break;
            case 4:  // truncate
                if (!in.empty()) in.resize(rng() % in.size());
                break;
            case 5:  // splice with another corpus entry
                if (!corpus.empty()) {
                    const Input& o = corpus[rng() % corpus.size()];
                    if (!o.empty()) {
                        size_t from = rng() % o.size();
                        size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
                        in.insert(in.begin() + static_cast<long>(pos), o.begin() + static_cast<long>(from), o.end());
                    }
                }
                break;
            default:  // duplicate a range
                if (!in.empty()) {
                    size_t pos = rng() % in.size();
                    size_t n = 1 + rng() % std::min<size_t>(32, in.size() - pos);
                    // Copied first because vector::insert must not be given iterators into the
                    // vector it is changing.
                    Input piece(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n));
                    in.insert(in.begin() + static_cast<long>(pos), piece.begin(), piece.end());
                }
                break;
        }
        // Checked after each round, as a splice can add a whole entry; 1 << 16 is 65536 bytes.
        if (in.size() > 1 << 16) in.resize(1 << 16);
    }
}

}  // namespace

int main(int argc, char** argv)
{
#ifndef _WIN32
    // A weak symbol that no target defines has a null address, hence the test.
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
#endif
    double maxSeconds = 10;
    unsigned long long seed =
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    // A negative value means no run limit; -runs=0 replays the corpus and mutates nothing.
    long long maxRuns = -1;
    std::vector<Input> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("-max_total_time=", 0) == 0) {
            maxSeconds = std::atof(a.c_str() + 16);
        } else if (a.rfind("-seed=", 0) == 0) {
            seed = std::strtoull(a.c_str() + 6, nullptr, 10);
        } else if (a.rfind("-runs=", 0) == 0) {
            maxRuns = std::atoll(a.c_str() + 6);
        } else if (std::filesystem::is_directory(a)) {
            for (const auto& e : std::filesystem::directory_iterator(a))
                if (e.is_regular_file()) loadFile(e.path(), corpus);
        } else if (std::filesystem::is_regular_file(a)) {
            loadFile(a, corpus);
        }
    }
    for (const Input& in : corpus) LLVMFuzzerTestOneInput(in.data(), in.size());
    std::printf("replayed %zu corpus inputs; seed %llu\n", corpus.size(), seed);
    // The loop below takes a remainder by corpus.size(), which must not be zero.
    if (corpus.empty()) corpus.emplace_back();

    std::mt19937_64 rng(seed);
    // Taken after the replay, so the replay does not use up the mutation time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxSeconds);
    long long runs = 0;
    while ((maxRuns < 0 || runs < maxRuns) && std::chrono::steady_clock::now() < deadline) {
        Input in = corpus[rng() % corpus.size()];
        mutate(in, rng, corpus);
        LLVMFuzzerTestOneInput(in.data(), in.size());
        ++runs;
    }
    std::printf("%lld mutated runs without a crash\n", runs);
    return 0;
}
