#pragma once

// Answers the GTK file chooser that the program under test shows, from a test's own
// thread, as a person does: only once the dialog has settled, that is, its folder is
// read, its path bar is built for that folder and the path bar's icon look-ups are back.
// GTK 3's path bar aborts the process when the chooser leaves a folder while those
// look-ups are still out (a look-up that calls back into a freed button), which a
// person, who reads the dialog before clicking, never gets to see.

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace reelvane::testing {

// Runs `fn` on the GTK main thread at `priority` and waits for its result; at
// G_PRIORITY_LOW it runs once nothing else waits there (every pending event, redraw and
// async result first). Never call it from the main thread itself.
template <typename F>
auto on_gtk_main(F fn, int priority = G_PRIORITY_DEFAULT) -> decltype(fn()) {
    using R = decltype(fn());
    struct Job {
        F fn;
        std::promise<R> done;
    };
    Job job{std::move(fn), {}};
    auto result = job.done.get_future();
    g_main_context_invoke_full(
        nullptr, priority,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            job->done.set_value(job->fn());
            return G_SOURCE_REMOVE;
        },
        &job, nullptr);
    return result.get();
}

// What the chooser showed before the test touched it.
struct ChooserShown {
    std::string name;    // the suggested file name; empty for folder pickers
    std::string folder;  // the folder it opened in
};

// The answer a person gives: a folder to go to and, in a save dialog, the name to type.
// Accepting a folder picker chooses the folder it shows.
struct ChooserChoice {
    std::filesystem::path folder;
    std::string name;
};

// Waits up to `limit` for a visible file chooser dialog to settle, goes to the choice's
// folder and waits for it to settle there, types the name and accepts; without a choice
// it cancels once the dialog has settled. Nothing when no chooser showed up, or it did
// not settle in time (then it is left open).
std::optional<ChooserShown> answer_file_chooser(const std::optional<ChooserChoice>& choice,
                                                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The steps of a person's answer, for tests that need them one by one. Each one runs on
// the GTK main thread.
namespace file_chooser {

// The visible file chooser dialog, or null.
GtkFileChooser* find_open();

// Whether `chooser` shows `folder` and has settled there: its path bar shows that folder
// and every one of its buttons that waits for an icon has it.
bool settled_in(GtkFileChooser* chooser, const std::filesystem::path& folder);

std::string current_folder(GtkFileChooser* chooser);

}  // namespace file_chooser

}  // namespace reelvane::testing
