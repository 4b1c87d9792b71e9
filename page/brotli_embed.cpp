// Build tool: compresses one file with Brotli and writes a C++ source that defines the
// compressed bytes as `<symbol>` and their count as `<symbol>_size`.
//   reelvane_brotli_embed <input> <output.cpp> <symbol>
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <input> <output.cpp> <symbol>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(input.size()));
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), &size, out.data())) {
        std::fprintf(stderr, "compressing %s failed\n", argv[1]);
        return 1;
    }

    std::string symbol = argv[3];
    std::string source = "// Generated from " + std::string(argv[1]) + "; do not edit.\n#include <cstddef>\n\n";
    source += "namespace reelvane::webview::generated {\n\nextern const unsigned char " + symbol + "[] = {";
    for (size_t i = 0; i < size; ++i) {
        if (i % 16 == 0) source += "\n   ";
        char byte[8];
        std::snprintf(byte, sizeof byte, " 0x%02x,", out[i]);
        source += byte;
    }
    source += "\n};\nextern const std::size_t " + symbol + "_size = sizeof(" + symbol + ");\n\n}\n";

    std::string temp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << source;
        if (!file.flush()) {
            std::fprintf(stderr, "cannot write %s\n", temp.c_str());
            return 1;
        }
    }
    if (std::rename(temp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
