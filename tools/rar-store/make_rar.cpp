// make-rar {rar4|rar5} <archive> <file>...: stores the files under their plain names.
#include <fstream>
#include <iostream>
#include <iterator>

#include "rar_store.h"

int main(int argc, char** argv) {
    using namespace reelvane::rar_store;
    // Checking argc first keeps argv[1] from being read when no arguments are given; the empty
    // string then fails the version test below.
    const std::string version = argc > 1 ? argv[1] : "";
    // A version, an archive path and at least one file are required; usage errors exit with 2, and
    // read or write failures exit with 1.
    if (argc < 4 || (version != "rar4" && version != "rar5")) {
        std::cerr << "usage: make-rar {rar4|rar5} <archive> <file>...\n";
        return 2;
    }
    std::vector<Entry> entries;
    for (int i = 3; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cerr << "make-rar: cannot read " << argv[i] << "\n";
            return 1;
        }
        // Only the last path component is stored, so "dir/a.txt" becomes "a.txt", and two inputs
        // with the same base name give two entries. The whole file is read into memory, and the
        // kind stays File.
        entries.push_back({std::filesystem::path(argv[i]).filename().string(),
                           std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
    // Any version other than rar4 or rar5 was rejected above, so this choice is between exactly
    // two values.
    if (!write_archive(argv[2], version == "rar4" ? Version::Rar4 : Version::Rar5, entries)) {
        std::cerr << "make-rar: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
