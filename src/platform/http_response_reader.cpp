/*
 * ResponseReader turns libcurl's header lines and body pieces into the head of the final answer.
 * Each status line resets the per-answer fields. The blank line that ends the headers then decides
 * what happens: an interim 1xx answer is skipped, and a 3xx answer with a Location and hops left
 * is counted and checked. Any other answer becomes the head and goes to on_head. Handler and
 * redirect refusals are kept as handler_error_ for the client to report, and a head-only reader
 * counts and drops body bytes up to a limit.
 */
#include "platform/http_response_reader.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/ascii.h"
#include "platform/http_address.h"

namespace reelvane::platform::http_detail {

namespace {

// A head-only request reads and drops a body up to this size, so its connection can serve
// the next request; a longer body ends the transfer and its connection.
constexpr std::size_t kMaxDiscardedBody = 64 * 1024;

// The number that `text` starts with; nothing when it starts with no digit or, when
// `whole`, has more than the number.
std::optional<std::uint64_t> read_number(std::string_view text, bool whole) {
    // from_chars takes no leading space or sign, and an overflow is an error, so "123abc" gives
    // 123 when not whole and nothing when whole; an empty text gives nothing.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || (whole && end != text.data() + text.size())) return std::nullopt;
    return value;
}

}  // namespace

// Only the head-only reader is built without handlers; the handlers and the redirect check are
// held by pointer and must outlive the reader.
ResponseReader::ResponseReader(long max_redirects, const RedirectCheck& check_redirect, const HeadHandler* on_head,
                               const BodyHandler* on_body)
    : head_only_(on_head == nullptr),
      max_redirects_(max_redirects),
      check_redirect_(&check_redirect),
      on_head_(on_head),
      on_body_(on_body) {}

ResponseReader ResponseReader::head_only(long max_redirects, const RedirectCheck& check_redirect) {
    return ResponseReader(max_redirects, check_redirect, nullptr, nullptr);
}

ResponseReader ResponseReader::streaming(long max_redirects, const RedirectCheck& check_redirect,
                                         const HeadHandler& on_head, const BodyHandler& on_body) {
    return ResponseReader(max_redirects, check_redirect, &on_head, &on_body);
}

void ResponseReader::start_answer(std::string_view status_line) {
    // Reset so that an earlier hop's Location or length does not carry over to the next answer;
    // hops_ is kept across answers.
    location_.reset();
    content_length_.reset();
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    const auto space = status_line.find(' ');
    // Traced: "HTTP/1.1 200 OK" leaves "200 OK" after the first space, and its first three
    // characters give 200; a line without a space gives status 0.
    const auto code = space == std::string_view::npos ? std::string_view()
                                                      : trim_ascii_space(status_line.substr(space + 1)).substr(0, 3);
    status_ = static_cast<long>(read_number(code, false).value_or(0));
}

bool ResponseReader::header_line(std::string_view line, std::string_view current_url) {
    if (starts_with_nocase(line, "http/")) {
        start_answer(line);
        return true;
    }
    if (starts_with_nocase(line, "location:")) {
        // 9 is the length of "location:".
        location_ = std::string(trim_ascii_space(line.substr(9)));
        return true;
    }
    if (starts_with_nocase(line, "content-length:")) {
        // 15 is the length of "content-length:"; a value that is not a whole number leaves the
        // length unset.
        if (auto size = read_number(trim_ascii_space(line.substr(15)), true)) content_length_ = size;
        return true;
    }
    // Any other non-blank header line is accepted and ignored.
    if (!trim_ascii_space(line).empty()) return true;

    // The blank line that ends one answer's headers.
    if (status_ >= 100 && status_ < 200) return true;
    // Traced with max_redirects 2: the first two 3xx answers are counted as hops, and a third is
    // taken as the final answer.
    if (status_ >= 300 && status_ < 400 && location_ && hops_ < max_redirects_) {
        ++hops_;
        return redirect_allowed(current_url);
    }
    head_ = ResponseHead{status_, content_length_, std::chrono::steady_clock::now()};
    // An empty head handler accepts every head.
    if (head_only_ || !*on_head_) return true;
    if (auto accepted = (*on_head_)(*head_); !accepted) {
        handler_error_ = accepted.error();
        return false;
    }
    return true;
}

bool ResponseReader::redirect_allowed(std::string_view current_url) {
    // An empty redirect check accepts every target.
    if (!*check_redirect_) return true;
    const auto target = redirect_target(current_url, *location_);
    if (!target) {
        handler_error_ = fmt::format("redirect to an unreadable address: {}", *location_);
        return false;
    }
    if (auto allowed = (*check_redirect_)(*target); !allowed) {
        handler_error_ = allowed.error();
        return false;
    }
    return true;
}

bool ResponseReader::body_piece(std::span<const char> piece) {
    if (head_only_) {
        // Traced: pieces that add up to 65536 bytes are read and dropped; one more byte ends the
        // transfer.
        discarded_ += piece.size();
        return discarded_ <= kMaxDiscardedBody;
    }
    if (!*on_body_) return true;
    if (auto written = (*on_body_)(piece); !written) {
        handler_error_ = written.error();
        return false;
    }
    return true;
}

ResponseHead ResponseReader::head_with_status(long status) const {
    return ResponseHead{status, content_length_, std::chrono::steady_clock::now()};
}

}  // namespace reelvane::platform::http_detail
