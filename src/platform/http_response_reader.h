#pragma once

// The answer of one request as it is read, for the HTTP client's own files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace reelvane::platform::http_detail {

using RedirectCheck = decltype(HttpOptions::check_redirect);

// Reads the header lines and body pieces of one request's answers, redirect hops included:
// tells the final answer from the hops before it, lets the redirect check see each hop's
// target and hands the final answer's head and body to the request's handlers. It keeps
// references to the handlers it is given.
class ResponseReader {
public:
    // For a request that wants the final answer's head only.
    static ResponseReader head_only(long max_redirects, const RedirectCheck& check_redirect);
    // For a request whose handlers take the final answer's head and then its body.
    static ResponseReader streaming(long max_redirects, const RedirectCheck& check_redirect, const HeadHandler& on_head,
                                    const BodyHandler& on_body);

    // One header line, with its line end, of the answer from `current_url`. False when the
    // transfer is to end: a handler or the redirect check refused.
    bool header_line(std::string_view line, std::string_view current_url);
    // A piece of the final answer's body. False when the transfer is to end: a handler
    // refused, or a head-only request's body is too long to read and drop.
    bool body_piece(std::span<const char> piece);

    bool wants_head_only() const { return head_only_; }
    // Set once the final answer's headers are in.
    const std::optional<ResponseHead>& head() const { return head_; }
    // The error of the handler or redirect check that ended the transfer.
    const std::optional<std::string>& handler_error() const { return handler_error_; }
    // The head of an answer whose headers never ended with a blank line, with the status
    // libcurl read.
    ResponseHead head_with_status(long status) const;

private:
    ResponseReader(long max_redirects, const RedirectCheck& check_redirect, const HeadHandler* on_head,
                   const BodyHandler* on_body);
    void start_answer(std::string_view status_line);
    bool redirect_allowed(std::string_view current_url);

    bool head_only_;
    long max_redirects_;
    const RedirectCheck* check_redirect_;
    const HeadHandler* on_head_;
    const BodyHandler* on_body_;

    // Headers of the answer being read (each redirect hop starts a new one).
    long status_ = 0;
    std::optional<std::string> location_;
    std::optional<std::uint64_t> content_length_;
    long hops_ = 0;

    std::optional<ResponseHead> head_;
    std::size_t discarded_ = 0;
    std::optional<std::string> handler_error_;
};

}  // namespace reelvane::platform::http_detail
