#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webview/embedded_pages.h"
#include "webview/permissions.h"
#include "webview/shell.h"

using GtkWindow = struct _GtkWindow;

namespace reelvane::webview {

struct GtkShellOptions {
    // Which webviews and origins may use the page interface.
    PermissionSet permissions;
    // Served under reelvane://localhost.
    std::vector<EmbeddedFile> files = embedded_pages();
    // Where pages keep cookies, storage and caches; nothing keeps them in memory only.
    std::optional<std::filesystem::path> data_dir;
    // Certificates accepted for one host each beside the system's authorities (a PEM
    // file): a loopback site with a certificate of its own.
    struct TrustedCertificate {
        std::string host;
        std::filesystem::path pem_file;
    };
    std::vector<TrustedCertificate> trusted_certificates;
    // A top-level window already on screen (the launcher's): the shell takes it over and
    // gives it to the first window labelled "main" it creates, configured as a new one
    // would be; destroyed if no such window is created before the event loop ends.
    GtkWindow* prepared_main_window = nullptr;
};

// The shell over GTK 3 and WebKitGTK. Starts GTK on the calling thread, which becomes the
// shell's main thread: run() must be called on it, and the shell must be destroyed on it.
// A webview whose web process ends (a crash, the memory limit) is logged and reloads the
// address it showed, up to three times a minute, so a page that ends it at once does not
// loop; past that, a window's own webview shows the embedded stopped page, which offers
// to load the address again (a child webview stays as it is).
// Fails when no display can be opened or a trusted certificate cannot be read.
std::expected<std::unique_ptr<Shell>, std::string> create_gtk_shell(GtkShellOptions options);

}  // namespace reelvane::webview
