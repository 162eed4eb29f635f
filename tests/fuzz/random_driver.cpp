// Runs a fuzz target where libFuzzer is not available: every corpus file as it is,
// then a bounded number of inputs, each random bytes or a corpus file with a few bytes
// changed, inserted or cut. Seeded, so a failing run repeats.
//
//   driver [--runs N] [--max-len N] [--seed N] CORPUS_DIR...

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void runOne(const std::string& input) {
    // A copy of exactly the input's size, so a read past its end is a read past the buffer.
    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

} // namespace

int main(int argc, char** argv) {
    long runs = 10000;
    std::size_t maxLen = 4096;
    unsigned seed = 1;
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--max-len" && i + 1 < argc)
            maxLen = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--seed" && i + 1 < argc)
            seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (std::filesystem::is_directory(arg))
            for (const auto& entry : std::filesystem::directory_iterator(arg)) {
                std::ifstream in(entry.path(), std::ios::binary);
                corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
    }
    for (const auto& input : corpus)
        runOne(input);

    std::mt19937 random(seed);
    auto below = [&](std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    for (long run = 0; run < runs; ++run) {
        std::string input;
        if (corpus.empty() || below(4) == 0) {
            input.resize(below(maxLen + 1));
            for (auto& c : input)
                c = static_cast<char>(below(256));
        } else {
            input = corpus[below(corpus.size())];
            for (std::size_t edits = 1 + below(8); edits > 0; --edits) {
                std::size_t at = below(input.size() + 1);
                switch (below(3)) {
                case 0:
                    if (at < input.size())
                        input[at] = static_cast<char>(below(256));
                    break;
                case 1:
                    input.insert(at, 1, static_cast<char>(below(256)));
                    break;
                default:
                    if (at < input.size())
                        input.erase(at, 1 + below(16));
                }
            }
            if (input.size() > maxLen)
                input.resize(maxLen);
        }
        runOne(input);
    }
    std::printf("%ld random inputs and %zu corpus files ran\n", runs, corpus.size());
    return 0;
}
