// The GTK shell's embedded pages, downloads and file dialogs.
#include <fmt/format.h>

#include "platform/paths.h"
#include "webview/download_destination.h"
#include "webview/gtk_shell_impl.h"

namespace reelvane::webview {

// ---- embedded pages ----

void GtkShell::handle_scheme_request(WebKitURISchemeRequest* request) {
    // Each rejection finishes the request once with a G_IO_ERROR of the given code, and the caller
    // returns straight after, so no later step touches the request.
    auto fail = [&](GIOErrorEnum code, const std::string& message) {
        GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Only URIs whose origin equals kEmbeddedOrigin are served. A null URI is compared as an empty
    // string, and a null path is rejected as not found.
    if (origin_of(uri ? uri : "") != kEmbeddedOrigin || !path) {
        fail(G_IO_ERROR_NOT_FOUND, fmt::format("{} is not an embedded page", uri ? uri : ""));
        return;
    }
    // The request path must match an embedded file's path exactly. The first match wins, so a
    // later entry with the same path is never served.
    auto file = std::ranges::find_if(options_.files, [&](const EmbeddedFile& f) { return f.path == path; });
    if (file == options_.files.end()) {
        fail(G_IO_ERROR_NOT_FOUND, fmt::format("no embedded page {}", path));
        return;
    }
    // Pages are stored brotli-compressed and are decompressed again on every request. A decoder
    // error is reported as INVALID_DATA with the decoder's own message.
    auto content = brotli_decompress(file->brotli);
    if (!content) {
        fail(G_IO_ERROR_INVALID_DATA, fmt::format("embedded page {}: {}", path, content.error()));
        return;
    }
    // The size is read before the move below, which empties *content.
    auto size = static_cast<gint64>(content->size());
    // The decompressed text is moved to the heap so that its buffer outlives this function. The
    // GBytes free function deletes the string when the last reference to the bytes goes, so the
    // stream can still read it after return.
    auto* owned = new std::string(std::move(*content));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    // The announced length is the decompressed size, and status 200 is set explicitly.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, file->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's references to the response and the stream are dropped here, after they
    // have been handed to the request.
    g_object_unref(response);
    g_object_unref(stream);
}

// ---- downloads ----

namespace {

// What one download carries from its start to its end.
struct DownloadState {
    // Label of the webview that started the download. It stays empty when no webview owns the
    // download's view.
    std::string label;
    // Copied from the owning webview. When it is empty, every step goes ahead without asking
    // anyone.
    DownloadHandler handler;
    std::string url;
    // Destination accepted in decide-destination, reported again in the Finished event.
    std::filesystem::path destination;
    // Byte cap chosen by the handler. When it is absent, there is no cap.
    std::optional<std::uint64_t> max_bytes;
    // Set by the failed signal or by exceeding the cap. It makes the Finished event report
    // failure.
    bool failed = false;
};

// Proposes a path in the downloads folder (or the temp dir when there is none). The handler may
// accept it, refuse it, or change the destination and cap in the event; both are read back below.
// Returns TRUE in both branches, so the decision is taken here.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    std::filesystem::path folder = platform::downloads_dir().value_or(platform::temp_dir());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // a fresh account may have none yet
    std::filesystem::path proposed = proposed_download_path(folder, suggested ? suggested : "");
    DownloadEvent event{DownloadEvent::Kind::Requested, state->label, state->url, proposed, false};
    WebKitURIResponse* response = webkit_download_get_response(download);
    const char* answered_by = response ? webkit_uri_response_get_uri(response) : nullptr;
    // response_url is the URL that actually answered, which can differ from the requested one. It
    // falls back to the request URL when there is no response yet.
    event.response_url = answered_by ? answered_by : state->url;
    if (state->handler && !state->handler(event)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    state->destination = event.destination;
    state->max_bytes = event.max_bytes;
    // A destination other than the proposed one was chosen by the user, who confirmed any
    // overwrite in the save dialog.
    webkit_download_set_allow_overwrite(download, event.destination != proposed);
    // WebKit wants a URI. If conversion fails, for example for a relative path, the plain path
    // string is passed instead.
    char* uri = g_filename_to_uri(event.destination.c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri ? uri : event.destination.c_str());
    g_free(uri);
    return TRUE;
}

// Only records the failure. The handler hears of it once, through the Finished event.
void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadState*>(data)->failed = true; }

// Enforces max_bytes on the running total. With a cap of 1000, the chunk that brings the total to
// 1001 marks the download failed and cancels it. Later chunks return early, so cancel is issued
// only once.
void on_received_data(WebKitDownload* download, guint64, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    if (state->failed || !state->max_bytes || webkit_download_get_received_data_length(download) <= *state->max_bytes)
        return;
    state->failed = true;
    webkit_download_cancel(download);
}

// WebKit ends a transfer that the server cut short like a complete one. A body shorter
// than the length the server announced is a failure; a content encoding changes the
// length, so only plain bodies are compared.
bool cut_short(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    if (!response) return false;
    guint64 announced = webkit_uri_response_get_content_length(response);
    // A zero length means none was announced, so there is nothing to compare against.
    if (announced == 0) return false;
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* encoding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
    // A missing header and "identity", matched in any case, both count as a plain body.
    if (encoding && g_ascii_strcasecmp(encoding, "identity") != 0) return false;
    return webkit_download_get_received_data_length(download) < announced;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    // Example: with 5000 bytes announced, 4200 received and no encoding, cut_short is true, so
    // Finished carries success false even though WebKit finished normally.
    bool success = !state->failed && !cut_short(download);
    DownloadEvent event{DownloadEvent::Kind::Finished, state->label, state->url, state->destination, success};
    if (state->handler) state->handler(event);
}

}  // namespace

// Creates the per-download state and finds the owning webview by scanning all of them. If none
// matches, label and handler stay empty.
void GtkShell::handle_download_started(WebKitDownload* download) {
    auto* state = new DownloadState;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* url = request ? webkit_uri_request_get_uri(request) : nullptr;
    state->url = url ? url : "";
    WebKitWebView* view = webkit_download_get_web_view(download);
    for (auto& [label, webview] : webviews_) {
        if (webview->view != view) continue;
        state->label = label;
        state->handler = webview->downloads;
    }
    // The download object owns the state: its destroy notify deletes it. That is why the four
    // signal callbacks can use the raw pointer for the download's whole life.
    g_object_set_data_full(G_OBJECT(download), "reelvane-download", state,
                           [](gpointer data) { delete static_cast<DownloadState*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

// ---- file dialogs ----

namespace {

// Bridges GTK's response signal to finish_dialog, which resolves the future that a non-main thread
// is blocked on.
void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    auto* wait = static_cast<GtkShell::DialogWait*>(data);
    wait->shell->finish_dialog(wait, response);
}

// Only ACCEPT yields a path. Cancel, close, or an accept with no filename all give nullopt.
std::optional<std::filesystem::path> chosen_path(GtkFileChooserNative* dialog, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (!name) return std::nullopt;
    std::filesystem::path path(name);
    g_free(name);
    return path;
}

}  // namespace

GtkFileChooserNative* GtkShell::build_dialog(GtkFileChooserAction action, const std::string& title,
                                             const std::string& suggested_name,
                                             const std::optional<std::filesystem::path>& start_folder,
                                             const std::optional<std::string>& owner_label) {
    // An unknown or absent owner label leaves the dialog without a parent, and so non-modal.
    GtkWindow* owner = nullptr;
    if (owner_label)
        if (auto it = windows_.find(*owner_label); it != windows_.end()) owner = it->second.window;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), owner, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // Save dialogs ask before overwriting. on_decide_destination relies on this when it allows
        // overwrite for a destination the user chose.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    }
    if (start_folder) gtk_file_chooser_set_current_folder(chooser, start_folder->c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), owner != nullptr);
    return dialog;
}

// Runs on the main thread from the response signal. It unlists the wait, fulfils the promise, and
// only then releases the dialog and deletes the wait record.
void GtkShell::finish_dialog(DialogWait* wait, gint response) {
    std::erase(open_dialogs_, wait);
    wait->answer.set_value(chosen_path(wait->dialog, response));
    g_object_unref(wait->dialog);
    delete wait;
}

std::optional<std::filesystem::path> GtkShell::run_dialog(GtkFileChooserAction action, const std::string& title,
                                                          const std::string& suggested_name,
                                                          const std::optional<std::filesystem::path>& start_folder,
                                                          const std::optional<std::string>& owner_label) {
    // On the main thread, blocking on a future that this same thread must fulfil would never
    // return. Instead, gtk_native_dialog_run spins a nested loop. Once ended_ is set, no dialog is
    // shown.
    if (std::this_thread::get_id() == main_thread_) {
        // Callers are told never to do this; a nested loop keeps the windows alive meanwhile.
        if (ended_) return std::nullopt;
        GtkFileChooserNative* dialog = build_dialog(action, title, suggested_name, start_folder, owner_label);
        gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
        auto path = chosen_path(dialog, response);
        g_object_unref(dialog);
        return path;
    }
    // From any other thread, the dialog is built and shown on the main thread, and this thread
    // blocks until finish_dialog sets the answer.
    std::future<std::optional<std::filesystem::path>> answer;
    bool shown = on_main([&] {
        auto* wait = new DialogWait{this, build_dialog(action, title, suggested_name, start_folder, owner_label), {}};
        answer = wait->answer.get_future();
        g_signal_connect(wait->dialog, "response", G_CALLBACK(on_dialog_response), wait);
        open_dialogs_.push_back(wait);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(wait->dialog));
        return true;
    });
    // When on_main reports false, answer was never assigned, so get() must not be reached.
    if (!shown) return std::nullopt;
    return answer.get();
}

std::optional<std::filesystem::path> GtkShell::save_file_dialog(const SaveDialog& dialog) {
    // Save dialogs get no title, so GTK's default title is used.
    return run_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, "", dialog.suggested_name, dialog.start_folder, dialog.owner_label);
}

std::optional<std::filesystem::path> GtkShell::folder_dialog(const FolderDialog& dialog) {
    // A missing title becomes "", and so GTK's default. Folder dialogs take no suggested name.
    return run_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, dialog.title.value_or(""), "", dialog.start_folder,
                      dialog.owner_label);
}

}  // namespace reelvane::webview
