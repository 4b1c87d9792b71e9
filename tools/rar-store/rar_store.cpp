#include "rar_store.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>

namespace reelvane::rar_store {
namespace {

using Bytes = std::string;

std::uint32_t crc32_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void put_le(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// RAR 5's variable-length integer: seven bits a byte, lowest first.
void put_vint(Bytes& out, std::uint64_t value) {
    do {
        unsigned char byte = value & 0x7f;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value);
}

std::uint32_t unix_mode(const Entry& entry) {
    switch (entry.kind) {
        case Entry::Kind::Folder: return S_IFDIR | 0755;
        case Entry::Kind::Symlink: return S_IFLNK | 0777;
        case Entry::Kind::File: break;
    }
    return S_IFREG | 0644;
}

// 2024-01-01 00:00, MS-DOS date and time.
constexpr std::uint32_t kDosTime = ((2024 - 1980) << 25) | (1 << 21) | (1 << 16);

// A RAR 4 block: CRC16 (low half of the CRC32 of what follows), type, flags, size.
Bytes rar4_block(unsigned char type, std::uint16_t flags, const Bytes& fields) {
    Bytes body;
    body.push_back(static_cast<char>(type));
    put_le(body, flags, 2);
    put_le(body, 7 + fields.size(), 2);
    body += fields;
    Bytes block;
    put_le(block, crc32_of(body) & 0xffff, 2);
    return block + body;
}

Bytes rar4(const std::vector<Entry>& entries) {
    Bytes out("Rar!\x1a\x07\x00", 7);
    out += rar4_block(0x73, 0, Bytes(6, '\0'));
    for (const auto& entry : entries) {
        const Bytes& data = entry.kind == Entry::Kind::Folder ? Bytes() : entry.content;
        Bytes fields;
        put_le(fields, data.size(), 4);  // packed size
        put_le(fields, data.size(), 4);  // unpacked size
        fields.push_back(3);             // host: Unix
        put_le(fields, crc32_of(data), 4);
        put_le(fields, kDosTime, 4);
        fields.push_back(20);    // version needed: 2.0
        fields.push_back(0x30);  // method: store
        put_le(fields, entry.name.size(), 2);
        put_le(fields, unix_mode(entry), 4);
        fields += entry.name;
        // Long block (data follows); a folder's dictionary bits are all set.
        const std::uint16_t flags = 0x8000 | (entry.kind == Entry::Kind::Folder ? 0x00e0 : 0);
        out += rar4_block(0x74, flags, fields) + data;
    }
    out += rar4_block(0x7b, 0x4000, Bytes());
    return out;
}

// A RAR 5 header: CRC32, size, then `body` (type, flags and fields).
Bytes rar5_header(const Bytes& body) {
    Bytes sized;
    put_vint(sized, body.size());
    sized += body;
    Bytes header;
    put_le(header, crc32_of(sized), 4);
    return header + sized;
}

Bytes rar5(const std::vector<Entry>& entries) {
    Bytes out("Rar!\x1a\x07\x01\x00", 8);
    Bytes main;
    put_vint(main, 1);  // main archive header
    put_vint(main, 0);  // header flags
    put_vint(main, 0);  // archive flags
    out += rar5_header(main);
    for (const auto& entry : entries) {
        const Bytes data = entry.kind == Entry::Kind::File ? entry.content : Bytes();
        Bytes extra;
        if (entry.kind == Entry::Kind::Symlink) {
            Bytes record;
            put_vint(record, 5);  // file system redirection
            put_vint(record, 1);  // Unix symbolic link
            put_vint(record, 0);
            put_vint(record, entry.content.size());
            record += entry.content;
            put_vint(extra, record.size());
            extra += record;
        }
        Bytes body;
        put_vint(body, 2);  // file header
        put_vint(body, 0x0002 | (extra.empty() ? 0 : 0x0001));
        if (!extra.empty()) put_vint(body, extra.size());
        put_vint(body, data.size());
        const bool folder = entry.kind == Entry::Kind::Folder;
        put_vint(body, folder ? 0x0001 : 0x0004);  // folder, or data CRC32 present
        put_vint(body, data.size());
        put_vint(body, unix_mode(entry));
        if (!folder) put_le(body, crc32_of(data), 4);
        put_vint(body, 0);  // compression: version 0, store
        put_vint(body, 1);  // host: Unix
        put_vint(body, entry.name.size());
        body += entry.name;
        body += extra;
        out += rar5_header(body) + data;
    }
    Bytes end;
    put_vint(end, 5);  // end of archive
    put_vint(end, 0);
    put_vint(end, 0);
    out += rar5_header(end);
    return out;
}

}  // namespace

bool write_archive(const std::filesystem::path& file, Version version, const std::vector<Entry>& entries) {
    const Bytes bytes = version == Version::Rar4 ? rar4(entries) : rar5(entries);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace reelvane::rar_store
