/*
 * Answers a web view's file chooser requests with a native dialog that returns one file or a
 * cancellation. Each request moves from the view's signal to run, waits in pending_ while its
 * dialog is open, is answered on the response and is then removed by finish in a later idle turn.
 * Views are held weakly, and destroying the object disconnects them and cancels whatever is still
 * open.
 */
#include "vonelo/gtk/file_requests.hpp"

#include "vonelo/app/texts.hpp"

#include <gtkmm.h>
#include <webkit/webkit.h>

#include <algorithm>

namespace vonelo::gtk {

// One open dialog and the request it will answer. A non-null request means that the answer is
// still owed and that a reference is held.
struct FileRequests::Pending {
    WebKitFileChooserRequest* request = nullptr; // referenced until answered
    Glib::RefPtr<Gtk::FileChooserNative> chooser;

    // Answers at most once: the first call drops the reference and clears the pointer, so the
    // destructor's call after a normal response does nothing. A null path means cancel.
    void answer(const std::string* path) {
        if (!request)
            return;
        if (path) {
            const gchar* files[] = {path->c_str(), nullptr};
            webkit_file_chooser_request_select_files(request, files);
        } else {
            webkit_file_chooser_request_cancel(request);
        }
        g_object_unref(request);
        request = nullptr;
    }

    ~Pending() {
        if (chooser)
            chooser->hide();
        answer(nullptr);
    }
};

// Ties a signal handler to a view that may be destroyed first. It is kept behind a unique_ptr
// because a GWeakRef must stay at the address where it was initialised.
struct FileRequests::Attached {
    GWeakRef view;
    gulong handler = 0;
    Attached() { g_weak_ref_init(&view, nullptr); }
    ~Attached() {
        // Getting the weak reference yields a strong one, or null if the view is gone, so it has
        // to be released after the disconnect.
        if (gpointer object = g_weak_ref_get(&view)) {
            g_signal_handler_disconnect(object, handler);
            g_object_unref(object);
        }
        g_weak_ref_clear(&view);
    }
};

FileRequests::FileRequests(Gtk::Window* parent) : parent_(parent) {}

FileRequests::~FileRequests() {
    // Handlers go first, so no new request can come in while the pending ones are being answered.
    attached_.clear();
    pending_.clear(); // answers what is still open
}

void FileRequests::attach(WebKitWebView* view) {
    auto attached = std::make_unique<Attached>();
    g_weak_ref_set(&attached->view, view);
    attached->handler = g_signal_connect(
        view, "run-file-chooser",
        G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) -> gboolean {
            static_cast<FileRequests*>(self)->run(request);
            return TRUE;
        }),
        this);
    attached_.push_back(std::move(attached));
}

void FileRequests::run(WebKitFileChooserRequest* request) {
    auto pending = std::make_unique<Pending>();
    // The answer comes long after the signal has returned, so the request needs a reference of its
    // own; returning TRUE from the handler tells WebKit to expect that.
    pending->request = WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request));
    // Whatever the page asked for (multiple, folders, types): one file, chosen freely.
    pending->chooser =
        Gtk::FileChooserNative::create(std::string(app::texts::kChooseFile), Gtk::FileChooser::Action::OPEN,
                                       std::string(app::texts::kOpen), std::string(app::texts::kCancel));
    if (parent_)
        pending->chooser->set_transient_for(*parent_);
    pending->chooser->set_modal(false);
    pending->chooser->set_select_multiple(false);
    Pending* raw = pending.get();
    std::weak_ptr<char> alive = alive_;
    pending->chooser->signal_response().connect([this, raw, alive](int response) {
        if (alive.expired())
            return;
        std::string path;
        if (response == Gtk::ResponseType::ACCEPT)
            if (auto file = raw->chooser->get_file())
                path = file->get_path();
        // A file without a local path leaves the string empty and is treated as a cancellation, as
        // is every response other than ACCEPT.
        raw->answer(path.empty() ? nullptr : &path);
        finish(raw);
    });
    pending_.push_back(std::move(pending));
    raw->chooser->show();
}

void FileRequests::finish(Pending* pending) {
    // The chooser is still inside its response signal: let it go on the next turn.
    std::weak_ptr<char> alive = alive_;
    // The object may be destroyed before the idle turn comes. The weak pointer is checked first,
    // so pending_ is not touched in that case.
    Glib::signal_idle().connect_once([this, pending, alive] {
        if (alive.expired())
            return;
        pending_.remove_if([pending](const auto& p) { return p.get() == pending; });
    });
}

} // namespace vonelo::gtk
