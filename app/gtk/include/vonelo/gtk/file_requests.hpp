#pragma once

// Answers a web view's file-input requests with the toolkit's file chooser: one file, no
// folders, shown without blocking the window. Each request gets exactly one answer: the
// chosen file, or a cancel for every other outcome, including this object going away
// while a chooser is still open.

#include <list>
#include <memory>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;

namespace Gtk {
class Window;
}

namespace vonelo::gtk {

class FileRequests {
  public:
    // `parent` (may be null) places the chooser; it is not modal to it.
    explicit FileRequests(Gtk::Window* parent);
    ~FileRequests();
    FileRequests(const FileRequests&) = delete;
    FileRequests& operator=(const FileRequests&) = delete;

    // Connects "run-file-chooser" of `view` to this object (disconnected again when this
    // object goes first).
    void attach(WebKitWebView* view);

  private:
    struct Pending;
    struct Attached;
    void run(WebKitFileChooserRequest* request);
    void finish(Pending* pending);

    Gtk::Window* parent_;
    std::list<std::unique_ptr<Pending>> pending_;
    std::list<std::unique_ptr<Attached>> attached_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace vonelo::gtk
