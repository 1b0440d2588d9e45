// Replays a fuzz target's inputs without libFuzzer: every file of the folders (or files) named on
// the command line, in name order, once. A missing folder counts as empty.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Weak, so that a target without set-up still links; the address is then null, which main() tests
// before the call.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path path = argv[i];
        // With an error code these tests return false for a missing path instead of throwing, so
        // it is passed over.
        std::error_code error;
        if (fs::is_directory(path, error)) {
            // Lists this folder alone; files in its subfolders are not replayed.
            for (const auto &entry : fs::directory_iterator(path)) {
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
            }
        } else if (fs::is_regular_file(path, error)) {
            inputs.push_back(path);
        }
    }
    // Folder listings come in no set order, and sorting the paths makes runs repeatable.
    std::sort(inputs.begin(), inputs.end());
    // Replaying nothing is a failure, so a mistyped folder does not look like a pass.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const fs::path &path : inputs) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                      std::istreambuf_iterator<char>()};
        // Printed before the run, so that after an abort the last name shown is the input
        // responsible.
        std::fprintf(stderr, "%s\n", path.filename().c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
