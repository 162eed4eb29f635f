#pragma once

// The app's indicator where the desktop shows one: a StatusNotifierItem with its menu exported
// over com.canonical.dbusmenu on the session bus (GTK 4 has no tray of its own; the protocol is
// small enough to speak over GDBus, which the app already links). It registers with the
// org.kde.StatusNotifierWatcher whenever one is on the bus, again when a new one appears; with
// none, it waits quietly and nothing else changes. What it shows and what its entries do come
// from the portable indicator model (vonelo/app/desktop_presence.hpp).

#include "vonelo/app/desktop_presence.hpp"

#include <functional>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace vonelo::gtk {

class StatusNotifier {
  public:
    struct Callbacks {
        // A menu entry was clicked (already checked against the state it was shown in).
        std::function<void(app::IndicatorCommand)> command;
        // The host is about to show the menu: a moment to refresh what it shows (the mode).
        std::function<void()> menuAboutToShow;
    };

    // Exports the item on the session bus; without a bus it stays inert. `iconThemePath` is the
    // folder holding hicolor/…/status/<icon>.svg for hosts that do not look in the user's theme.
    StatusNotifier(Callbacks callbacks, std::optional<std::string> iconThemePath);
    ~StatusNotifier();
    StatusNotifier(const StatusNotifier&) = delete;
    StatusNotifier& operator=(const StatusNotifier&) = delete;

    // Shows `status` and `mode`: the icon, the texts and the menu change, and the host is told.
    void show(app::CoreStatus status, std::optional<app::ProxyMode> mode);

    // Whether a watcher accepted the item (a host may show it).
    bool registered() const { return registered_; }

  private:
    struct Glue;
    friend struct Glue;
    void registerWithWatcher();

    Callbacks callbacks_;
    std::optional<std::string> iconThemePath_;
    GDBusConnection* bus_ = nullptr;
    // Cancels a registration still in flight when the item goes.
    GCancellable* cancellable_ = nullptr;
    std::string busName_;
    unsigned itemRegistration_ = 0;
    unsigned menuRegistration_ = 0;
    unsigned nameOwning_ = 0;
    unsigned watcherWatch_ = 0;
    bool registered_ = false;
    app::CoreStatus status_ = app::CoreStatus::disconnected;
    std::optional<app::ProxyMode> mode_;
    unsigned revision_ = 1;
};

} // namespace vonelo::gtk
