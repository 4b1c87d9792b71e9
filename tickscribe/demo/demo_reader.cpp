/*
 * Wires Cs2DemoReader together. The add_*_handler methods append to handlers_, which is handed to
 * the match state at construction, and the parser decodes into that state while read_to_end runs.
 * read_to_end works once, and afterwards it prints the parser's guessed-field notes and its
 * dropped-packet count to standard error.
 */
#include "demo/demo_reader.h"

#include <cstdio>

namespace tickscribe::demo {

Cs2DemoReader::Cs2DemoReader(std::istream& demo, const ReaderSettings& settings)
    : state_(handlers_), parser_(demo, state_, settings.entity_decode_errors) {
    // The parser calls handlers as it decodes; it keeps no message queue, so the queue size
    // setting has nothing to size.
    state_.attach(parser_);
}

void Cs2DemoReader::add_data_tables_parsed_handler(std::function<void()> h) {
    handlers_.data_tables_parsed.push_back(std::move(h));
}
void Cs2DemoReader::add_match_start_handler(std::function<void()> h) { handlers_.match_start.push_back(std::move(h)); }
void Cs2DemoReader::add_round_start_handler(std::function<void()> h) { handlers_.round_start.push_back(std::move(h)); }
void Cs2DemoReader::add_team_side_switch_handler(std::function<void()> h) {
    handlers_.team_side_switch.push_back(std::move(h));
}
void Cs2DemoReader::add_freezetime_end_handler(std::function<void()> h) {
    handlers_.freezetime_end.push_back(std::move(h));
}
void Cs2DemoReader::add_round_end_handler(std::function<void()> h) { handlers_.round_end.push_back(std::move(h)); }
void Cs2DemoReader::add_round_end_official_handler(std::function<void()> h) {
    handlers_.round_end_official.push_back(std::move(h));
}
void Cs2DemoReader::add_kill_handler(std::function<void(const KillEvent&)> h) {
    handlers_.kill.push_back(std::move(h));
}

ServerClass* Cs2DemoReader::server_class(std::string_view name) { return parser_.server_class(name); }

ReadResult Cs2DemoReader::read_to_end() {
    // A second call returns kFailed without reading, because the first call has already consumed
    // the stream.
    if (read_) return {ReadStatus::kFailed, "the demo was already read"};
    read_ = true;
    ReadResult result = parser_.read_to_end();
    const ParseStats& s = parser_.stats();
    // The statistics are printed whatever result the parse returned.
    for (const std::string& guess : s.guessed_fields) {
        std::fprintf(stderr, "demo reader: %s\n", guess.c_str());
    }
    if (s.dropped_packets > 0) {
        std::fprintf(stderr, "demo reader: %llu packet(s) cut short by decoding failures (first: %s)\n",
                     static_cast<unsigned long long>(s.dropped_packets), s.first_failure.c_str());
    }
    return result;
}

std::unique_ptr<DemoReader> open_demo_reader(std::istream& demo, const ReaderSettings& settings) {
    return std::make_unique<Cs2DemoReader>(demo, settings);
}

}  // namespace tickscribe::demo
