/*
 * Writes the analysis result as indented JSON by hand. Writer appends to one string, indenting two
 * spaces per level, and writePlayer, writeRound and writeDeath emit nested values at the level
 * they are given. serializeOutput joins them under three keys that are always present. quoteJson
 * escapes every string, keeping valid UTF-8 sequences found by utf8SequenceLength and replacing
 * each byte that starts none with U+FFFD.
 */
#include "output.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <utility>

namespace tickscribe {
namespace {

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when the byte there starts none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    // Leads C0 and C1 could only start overlong two-byte forms, and F5 and above only values past
    // U+10FFFF, so they fall to the else branch with the continuation bytes and give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end is invalid: bytes E2 82 at the end give 0, and quoteJson then
    // emits two replacement characters, one per byte.
    if (i + length > text.size()) return 0;
    // Only the second byte has a narrowed range; E0 80 80 fails here because 80 is below A0.
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

class Writer {
public:
    void raw(std::string_view text) { out_ += text; }
    // Indents with two spaces per level, so level 2 gives a newline and four spaces.
    void newline(int level) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(level) * 2, ' ');
    }
    void key(int level, std::string_view name) {
        newline(level);
        out_ += quoteJson(name);
        out_ += ": ";
    }
    template <typename T>
    void number(T value) {
        fmt::format_to(std::back_inserter(out_), "{}", value);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Writes a death as a three-element array of victim, tick and killer, with the killer null when
// absent.
void writeDeath(Writer& w, int level, const DeathEntry& death) {
    w.raw("[");
    w.newline(level + 1);
    w.raw(quoteJson(death.victim));
    w.raw(",");
    w.newline(level + 1);
    w.number(death.tick);
    w.raw(",");
    w.newline(level + 1);
    w.raw(death.killer ? quoteJson(*death.killer) : "null");
    w.newline(level);
    w.raw("]");
}

void writePlayer(Writer& w, int level, const PlayerInfo& player) {
    w.raw("{");
    w.key(level + 1, "name");
    w.raw(quoteJson(player.Name));
    w.raw(",");
    w.key(level + 1, "clan");
    w.raw(quoteJson(player.Clan));
    w.raw(",");
    w.key(level + 1, "steam_id_64");
    w.number(player.SteamID64);
    w.raw(",");
    w.key(level + 1, "entity_id");
    w.number(player.EntityID);
    w.newline(level);
    w.raw("}");
}

void writeRound(Writer& w, int level, const RoundData& round) {
    w.raw("{");
    w.key(level + 1, "round_number");
    w.number(round.RoundNumber);
    w.raw(",");
    w.key(level + 1, "start_tick");
    w.number(round.StartTick);
    w.raw(",");
    w.key(level + 1, "end_tick");
    w.number(round.EndTick);
    w.raw(",");
    w.key(level + 1, "deaths");
    // An empty list stays on the key's line; otherwise each death starts its own line one level
    // deeper and the bracket closes at level + 1.
    if (round.Deaths.empty()) {
        w.raw("[]");
    } else {
        w.raw("[");
        for (std::size_t i = 0; i < round.Deaths.size(); ++i) {
            if (i > 0) w.raw(",");
            w.newline(level + 2);
            writeDeath(w, level + 2, round.Deaths[i]);
        }
        w.newline(level + 1);
        w.raw("]");
    }
    w.newline(level);
    w.raw("}");
}

}  // namespace

std::string quoteJson(std::string_view text) {
    std::string out;
    // Reserves room only for the text and its quotes; escapes grow the string beyond it.
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<':
                case '>':
                case '&': fmt::format_to(std::back_inserter(out), "\\u{:04x}", c); break;
                default:
                    if (c < 0x20) {
                        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        // Only the offending byte is consumed, so the loop retries at the next byte.
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        const std::string_view sequence = text.substr(i, length);
        // U+2028 and U+2029 are written as escapes rather than raw bytes; every other valid
        // sequence is copied as is.
        if (sequence == "\xE2\x80\xA8") {
            out += "\\u2028";
        } else if (sequence == "\xE2\x80\xA9") {
            out += "\\u2029";
        } else {
            out += sequence;
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string serializeOutput(const Output& output) {
    Writer w;
    w.raw("{");
    w.key(1, "players_info");
    if (output.PlayersInfo.empty()) {
        w.raw("[]");
    } else {
        w.raw("[");
        for (std::size_t i = 0; i < output.PlayersInfo.size(); ++i) {
            if (i > 0) w.raw(",");
            w.newline(2);
            writePlayer(w, 2, output.PlayersInfo[i]);
        }
        w.newline(1);
        w.raw("]");
    }
    w.raw(",");
    w.key(1, "round_data");
    if (output.RoundData.empty()) {
        w.raw("{}");
    } else {
        w.raw("{");
        bool first = true;
        // Rounds become members keyed by their number, in the container's iteration order.
        for (const auto& [number, round] : output.RoundData) {
            if (!first) w.raw(",");
            first = false;
            w.key(2, number);
            writeRound(w, 2, round);
        }
        w.newline(1);
        w.raw("}");
    }
    w.raw(",");
    w.key(1, "error_message");
    // error_message is null when there is no error, so the key is present either way.
    w.raw(output.ErrorMessage ? quoteJson(*output.ErrorMessage) : "null");
    w.newline(0);
    w.raw("}");
    return w.take();
}

}  // namespace tickscribe
