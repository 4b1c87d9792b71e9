/*
 * Turns raw bytes into UTF-8 text with GLib, keeping valid input as it is and replacing bad
 * sequences otherwise, and builds search keys from names by keeping only letters and digits in
 * lower case. The normalizing functions first pass the name through lossy_utf8, so the GLib
 * character walk below only ever sees valid UTF-8.
 */
#include "common/utf8_text.h"

#include <glib.h>

namespace reelvane {

bool is_valid_utf8(std::string_view bytes) {
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

namespace {

bool is_alphanumeric(gunichar c) {
    if (g_unichar_isalpha(c)) return true;
    const GUnicodeType type = g_unichar_type(c);
    return type == G_UNICODE_DECIMAL_NUMBER || type == G_UNICODE_LETTER_NUMBER || type == G_UNICODE_OTHER_NUMBER;
}

}  // namespace

void append_normalized_name(std::string& out, std::string_view name) {
    const std::string text = lossy_utf8(name);
    const gchar* end = text.data() + text.size();
    for (const gchar* at = text.data(); at < end; at = g_utf8_next_char(at)) {
        if (!is_alphanumeric(g_utf8_get_char(at))) continue;
        // Lower-cases one character at a time, since a character's lower form can take a different
        // number of bytes; each GLib result is freed once it is appended.
        gchar* lower = g_utf8_strdown(at, g_utf8_next_char(at) - at);
        out += lower;
        g_free(lower);
    }
}

std::string normalized_name(std::string_view name) {
    std::string out;
    append_normalized_name(out, name);
    return out;
}

}  // namespace reelvane
