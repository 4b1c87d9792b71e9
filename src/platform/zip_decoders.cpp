/*
 * Turns one ZIP entry's compressed bytes into plain bytes pushed to a Sink, one function per
 * compression method. EntrySource hands out the entry's bytes in pieces by offset; each decoder
 * here pulls from it, feeds its library and passes each filled output buffer on, stopping at the
 * first source, library or sink error. Library state is released by a guard made only after set-up
 * succeeds, so every return frees it.
 */
#include "platform/zip_decoders.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace reelvane::platform::zip_detail {

namespace {

constexpr std::size_t kChunk = 65536;

std::string truncated() { return "compressed data ends early"; }

}  // namespace

std::expected<std::size_t, std::string> EntrySource::read(std::span<unsigned char> buffer) {
    // Never reads past the entry: with 100 bytes left and a 65536-byte buffer only 100 are asked
    // for, and 0 comes back without a system call once left_ reaches zero.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    if (want == 0) return 0;
    for (;;) {
        // pread leaves the file position alone, so entries are read without seeking; a short read
        // is returned as is and callers loop.
        const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(offset_));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // The file ending before the entry's declared length is an error, not end of data.
        if (n == 0) return std::unexpected(std::string("archive ends inside an entry"));
        offset_ += static_cast<std::uint64_t>(n);
        left_ -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

std::expected<void, std::string> decode_stored(EntrySource& in, const Sink& out) {
    std::vector<unsigned char> buffer(kChunk);
    for (;;) {
        auto n = in.read(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        if (auto written = out({buffer.data(), *n}); !written) return written;
    }
}

std::expected<void, std::string> decode_deflate(EntrySource& in, const Sink& out) {
    z_stream stream{};
    // Negative window bits select raw deflate with no zlib header or trailer, the form ZIP stores.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("zlib could not start"));
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, &inflateEnd);
    std::vector<unsigned char> input(kChunk), output(kChunk);
    for (;;) {
        // More input is read only once zlib has used all it holds; an entry that runs out before
        // Z_STREAM_END is truncated data.
        if (stream.avail_in == 0) {
            auto n = in.read(input);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return std::unexpected(truncated());
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(*n);
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        const int code = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress this round and is not fatal; the loop feeds more
        // input next.
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            return std::unexpected(fmt::format("deflate: {}", stream.msg ? stream.msg : "invalid data"));
        const std::size_t produced = output.size() - stream.avail_out;
        if (produced > 0) {
            if (auto written = out({output.data(), produced}); !written) return written;
        }
        if (code == Z_STREAM_END) return {};
    }
}

std::expected<void, std::string> decode_bzip2(EntrySource& in, const Sink& out) {
    bz_stream stream{};
    // Verbosity 0 and small 0: quiet, and the faster decoder that uses more memory.
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return std::unexpected(std::string("libbz2 could not start"));
    std::unique_ptr<bz_stream, decltype(&BZ2_bzDecompressEnd)> guard(&stream, &BZ2_bzDecompressEnd);
    std::vector<char> input(kChunk), output(kChunk);
    for (;;) {
        if (stream.avail_in == 0) {
            auto n = in.read({reinterpret_cast<unsigned char*>(input.data()), input.size()});
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return std::unexpected(truncated());
            stream.next_in = input.data();
            stream.avail_in = static_cast<unsigned>(*n);
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<unsigned>(output.size());
        const int code = BZ2_bzDecompress(&stream);
        if (code != BZ_OK && code != BZ_STREAM_END) return std::unexpected(fmt::format("bzip2: error {}", code));
        const std::size_t produced = output.size() - stream.avail_out;
        if (produced > 0) {
            if (auto written = out({reinterpret_cast<unsigned char*>(output.data()), produced}); !written)
                return written;
        }
        if (code == BZ_STREAM_END) return {};
    }
}

std::expected<void, std::string> decode_zstd(EntrySource& in, const Sink& out) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context) return std::unexpected(std::string("libzstd could not start"));
    std::vector<unsigned char> input(kChunk), output(ZSTD_DStreamOutSize());
    // ZSTD_decompressStream returns 0 exactly when a frame is fully decoded and flushed; starting
    // at 1 makes an entry with no bytes count as truncated.
    std::size_t last = 1;  // 0 once a frame is complete
    for (;;) {
        auto n = in.read(input);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            // Ending between frames is fine, e.g. after two whole frames; ending inside one leaves
            // last nonzero.
            if (last != 0) return std::unexpected(truncated());
            return {};
        }
        ZSTD_inBuffer source{input.data(), *n, 0};
        // A full output buffer may mean the decoder holds more for this input.
        bool output_full = false;
        // Loops until this chunk is consumed and a pass left room in the output, since a full
        // buffer can hide data still held in the decoder.
        while (source.pos < source.size || output_full) {
            ZSTD_outBuffer target{output.data(), output.size(), 0};
            last = ZSTD_decompressStream(context.get(), &target, &source);
            if (ZSTD_isError(last)) return std::unexpected(fmt::format("zstd: {}", ZSTD_getErrorName(last)));
            output_full = target.pos == target.size;
            if (target.pos > 0) {
                if (auto written = out({output.data(), target.pos}); !written) return written;
            }
        }
    }
}

namespace {

std::expected<void, std::string> run_lzma(lzma_stream& stream, EntrySource& in, const Sink& out,
                                          std::string_view what) {
    std::vector<unsigned char> input(kChunk), output(kChunk);
    lzma_action action = LZMA_RUN;
    for (;;) {
        // Once the entry is exhausted the action stays LZMA_FINISH and no more reads are made;
        // liblzma then drains with empty input.
        if (stream.avail_in == 0 && action == LZMA_RUN) {
            auto n = in.read(input);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) action = LZMA_FINISH;
            stream.next_in = input.data();
            stream.avail_in = *n;
        }
        stream.next_out = output.data();
        stream.avail_out = output.size();
        const lzma_ret code = lzma_code(&stream, action);
        // Output is passed on before the return code is judged, so bytes from the call that
        // reaches the stream end are not lost.
        const std::size_t produced = output.size() - stream.avail_out;
        if (produced > 0) {
            if (auto written = out({output.data(), produced}); !written) return written;
        }
        if (code == LZMA_STREAM_END) return {};
        // LZMA_BUF_ERROR under LZMA_FINISH means no progress can be made from the data there is,
        // so the entry ended early.
        if (code == LZMA_BUF_ERROR && action == LZMA_FINISH) return std::unexpected(truncated());
        if (code != LZMA_OK) return std::unexpected(fmt::format("{}: error {}", what, static_cast<int>(code)));
    }
}

}  // namespace

std::expected<void, std::string> decode_xz(EntrySource& in, const Sink& out) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK)
        return std::unexpected(std::string("liblzma could not start"));
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&stream, &lzma_end);
    return run_lzma(stream, in, out, "xz");
}

std::expected<void, std::string> decode_lzma(EntrySource& in, std::uint64_t uncompressed_size, const Sink& out) {
    std::array<unsigned char, 9> header;
    std::size_t have = 0;
    // read may return fewer bytes than asked, so the nine header bytes are gathered in a loop.
    while (have < header.size()) {
        auto n = in.read(std::span(header).subspan(have));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(truncated());
        have += *n;
    }
    // The properties size is the little-endian 16-bit value at bytes 2 and 3; only 5 is accepted,
    // the length handed to lzma_properties_decode below.
    const unsigned properties_size = header[2] | (header[3] << 8);
    if (properties_size != 5)
        return std::unexpected(fmt::format("lzma: unexpected properties size {}", properties_size));

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, header.data() + 4, 5) != LZMA_OK)
        return std::unexpected(std::string("lzma: invalid properties"));
    // lzma_properties_decode allocates the options with liblzma's default allocator, which uses
    // malloc, so std::free releases them.
    std::unique_ptr<void, decltype(&std::free)> options(filters[0].options, &std::free);
    auto* lzma = static_cast<lzma_options_lzma*>(filters[0].options);
    // The size is known from the directory; an end marker may or may not follow it.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    lzma->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // The 64-bit size is split into halves: 5000000000 bytes give a low word of 705032704 and a
    // high word of 1.
    lzma->ext_size_low = static_cast<std::uint32_t>(uncompressed_size);
    lzma->ext_size_high = static_cast<std::uint32_t>(uncompressed_size >> 32);

    lzma_stream stream = LZMA_STREAM_INIT;
    // A raw decoder, since the ZIP form has no xz container, only the header read above.
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return std::unexpected(std::string("liblzma could not start"));
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&stream, &lzma_end);
    return run_lzma(stream, in, out, "lzma");
}

}  // namespace reelvane::platform::zip_detail
