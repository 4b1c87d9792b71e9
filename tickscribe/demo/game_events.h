#pragma once

// Legacy game events: the descriptor list that names each event and its keys, and the events
// themselves, decoded by name and key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "demo/proto.h"
#include "demo/result.h"

namespace tickscribe::demo {

struct GameEventValue {
    std::string name;
    std::int32_t type = 0;
    std::string text;
    float real = 0.0f;
    std::int64_t integer = 0;
    bool flag = false;
    std::uint64_t u64 = 0;
};

struct GameEvent {
    std::string name;
    std::vector<GameEventValue> keys;

    const GameEventValue* find(std::string_view key) const;
    // Integer value of a key (from any integer, byte or bool field); fallback when absent.
    std::int64_t integer(std::string_view key, std::int64_t fallback) const;
    std::string text(std::string_view key) const;
};

class GameEventCatalog {
public:
    // Parses a CMsgSource1LegacyGameEventList message, replacing the known descriptors.
    Status parse_list(Bytes message);
    // Decodes a CMsgSource1LegacyGameEvent message by the known descriptors.
    Result<GameEvent> decode(Bytes message);

private:
    struct Descriptor {
        std::string name;
        std::vector<std::pair<std::string, std::int32_t>> keys;
    };
    // A descriptor as it came in the list, read in full when its first event arrives: a demo
    // has events of few of the hundreds of kinds it describes.
    struct RawDescriptor {
        Bytes bytes;  // into list_
        std::unique_ptr<Descriptor> read;
    };
    static Result<std::unique_ptr<Descriptor>> read_descriptor(Bytes bytes);

    std::vector<std::uint8_t> list_;
    std::unordered_map<std::int32_t, RawDescriptor> by_id_;
    std::vector<Bytes> raw_keys_;  // reused by decode
};

}  // namespace tickscribe::demo
