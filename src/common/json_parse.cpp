#include "common/json_parse.h"

#include <fmt/format.h>

namespace reelvane {

namespace {

using Json = nlohmann::json;

// Follows the nesting of a JSON text without keeping any of it.
class DepthScan {
  public:
    explicit DepthScan(int max_depth) : max_depth_(max_depth) {}

    bool too_deep() const { return too_deep_; }
    const std::string& syntax_error() const { return syntax_error_; }

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool key(Json::string_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
        syntax_error_ = error.what();
        return false;
    }

  private:
    bool open() {
        if (++depth_ <= max_depth_) return true;
        too_deep_ = true;
        return false;
    }
    bool close() {
        --depth_;
        return true;
    }

    int max_depth_;
    int depth_ = 0;
    bool too_deep_ = false;
    std::string syntax_error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, int max_depth) {
    DepthScan scan(max_depth);
    if (!Json::sax_parse(text.begin(), text.end(), &scan)) {
        if (scan.too_deep())
            return std::unexpected(fmt::format("nested deeper than {} levels", max_depth));
        return std::unexpected(scan.syntax_error());
    }
    // The scan has read the same text with the same grammar, so this parse succeeds.
    return Json::parse(text);
}

}  // namespace reelvane
