#include "file_chooser_user.h"

#include <string_view>
#include <thread>
#include <vector>

namespace reelvane::testing {
namespace {

using namespace std::chrono_literals;

// Asks `check` on the idle main loop until it holds or `limit` has passed.
template <typename F>
bool wait_idle_until(F check, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (on_gtk_main(check, G_PRIORITY_LOW)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Every widget below `widget`, the internal children of composite widgets included.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
    out.push_back(widget);
    if (!GTK_IS_CONTAINER(widget)) return;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) { collect(child, *static_cast<std::vector<GtkWidget*>*>(data)); }, &out);
}

std::vector<GtkWidget*> descendants(GtkWidget* widget) {
    std::vector<GtkWidget*> out;
    collect(widget, out);
    return out;
}

std::vector<GtkWidget*> children(GtkWidget* container) {
    std::vector<GtkWidget*> out;
    gtk_container_forall(
        GTK_CONTAINER(container),
        [](GtkWidget* child, gpointer data) { static_cast<std::vector<GtkWidget*>*>(data)->push_back(child); }, &out);
    return out;
}

// GtkPathBar is private to GTK; it is found by its type's name.
GtkWidget* path_bar_of(GtkFileChooser* chooser) {
    for (GtkWidget* widget : descendants(GTK_WIDGET(chooser)))
        if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "GtkPathBar") return widget;
    return nullptr;
}

// A path bar button shows a label, an image (the file system root), or both (the home
// and desktop folders, whose icons it looks up in the background).
struct PathButton {
    bool active = false;
    std::string label;
    GtkImage* looked_up_icon = nullptr;
};

PathButton read_button(GtkWidget* button) {
    PathButton out;
    out.active = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
    if (GTK_IS_LABEL(child)) out.label = gtk_label_get_text(GTK_LABEL(child));
    if (!GTK_IS_BOX(child)) return out;
    for (GtkWidget* part : children(child)) {
        if (GTK_IS_LABEL(part)) out.label = gtk_label_get_text(GTK_LABEL(part));
        if (GTK_IS_IMAGE(part)) out.looked_up_icon = GTK_IMAGE(part);
    }
    return out;
}

// The chooser's list of the folder's files is given its model once the folder is read
// (or has been reading for a while).
bool file_list_shown(GtkFileChooser* chooser) {
    for (GtkWidget* widget : descendants(GTK_WIDGET(chooser)))
        if (GTK_IS_TREE_VIEW(widget) && gtk_tree_view_get_model(GTK_TREE_VIEW(widget))) return true;
    return false;
}

}  // namespace

namespace file_chooser {

std::string current_folder(GtkFileChooser* chooser) {
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    std::string text = folder ? folder : "";
    g_free(folder);
    return text;
}

GtkFileChooser* find_open() {
    GtkFileChooser* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            found = GTK_FILE_CHOOSER(it->data);
    g_list_free(all);
    return found;
}

bool settled_in(GtkFileChooser* chooser, const std::filesystem::path& folder) {
    if (current_folder(chooser) != folder.string() || !file_list_shown(chooser)) return false;
    GtkWidget* bar = path_bar_of(chooser);
    if (!bar) return false;
    gchar* shown_name = g_filename_display_basename(folder.c_str());
    const std::string name = shown_name;
    g_free(shown_name);
    bool shows_folder = false;
    for (GtkWidget* widget : children(bar)) {
        if (!GTK_IS_TOGGLE_BUTTON(widget)) continue;  // the scroll arrows
        const PathButton button = read_button(widget);
        if (button.looked_up_icon && gtk_image_get_storage_type(button.looked_up_icon) == GTK_IMAGE_EMPTY) return false;
        // The root's button has no label.
        if (button.active && (button.label == name || folder == folder.root_path())) shows_folder = true;
    }
    return shows_folder;
}

}  // namespace file_chooser

std::optional<ChooserShown> answer_file_chooser(const std::optional<ChooserChoice>& choice,
                                                std::chrono::milliseconds limit) {
    GtkFileChooser* chooser = nullptr;
    std::string start;
    // Shown, and settled in the folder it opened in.
    const bool shown = wait_idle_until(
        [&] {
            chooser = file_chooser::find_open();
            if (!chooser) return false;
            start = file_chooser::current_folder(chooser);
            return !start.empty() && file_chooser::settled_in(chooser, start);
        },
        limit);
    if (!shown) return std::nullopt;
    ChooserShown seen = on_gtk_main([&] {
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        ChooserShown out{name ? name : "", start};
        g_free(name);
        if (choice) gtk_file_chooser_set_current_folder(chooser, choice->folder.c_str());
        return out;
    });
    if (choice && !wait_idle_until([&] { return file_chooser::settled_in(chooser, choice->folder); }, limit))
        return std::nullopt;
    on_gtk_main([&] {
        if (choice && !choice->name.empty()) gtk_file_chooser_set_current_name(chooser, choice->name.c_str());
        gtk_dialog_response(GTK_DIALOG(chooser), choice ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        return true;
    });
    return seen;
}

}  // namespace reelvane::testing
