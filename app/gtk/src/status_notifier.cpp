/*
 * Puts the app's indicator on the session bus as a StatusNotifierItem, with a dbusmenu object
 * beside it for the menu. Both draw on status_ and mode_: show() stores them and signals what
 * differs, and a host then reads the new values through Glue, which works them out afresh at each
 * request. Clicks travel the other way, from callMethod() to the command callback. The item
 * registers whenever the watcher's name gains an owner, so it can do so more than once. With no
 * session bus, show() merely stores its arguments.
 */
#include "vonelo/gtk/status_notifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vonelo::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Parsed once, on the first call, and kept for the rest of the process. The interface descriptions
// looked up in it belong to this node, so it must not be freed while the objects are registered.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// The result is a floating reference, which the reply or the container it is put into takes over.
GVariant* emptyPixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// An entry's properties, all of them or only those named (an empty list names all).
GVariant* itemProperties(const app::IndicatorMenuItem& item, const char* const* names) {
    auto wanted = [names](const char* name) {
        if (!names || !names[0])
            return true;
        // The list ends with a null pointer, as GVariant's string arrays do, so no length is
        // passed along.
        for (auto each = names; *each; ++each)
            if (g_strcmp0(*each, name) == 0)
                return true;
        return false;
    };
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    using Kind = app::IndicatorMenuItem::Kind;
    // A separator has no other property: asked for "label" alone, it yields an empty dictionary.
    if (item.kind == Kind::separator) {
        if (wanted("type"))
            g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
        return g_variant_builder_end(&builder);
    }
    if (wanted("label"))
        g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(item.label.c_str()));
    if (wanted("enabled"))
        g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    // Toggle properties exist for radio entries alone. A checked one reports toggle-state 1, the
    // others 0, and a plain entry leaves both names out.
    if (item.kind == Kind::radio) {
        if (wanted("toggle-type"))
            g_variant_builder_add(&builder, "{sv}", "toggle-type", g_variant_new_string("radio"));
        if (wanted("toggle-state"))
            g_variant_builder_add(&builder, "{sv}", "toggle-state",
                                  g_variant_new_int32(item.checked ? 1 : 0));
    }
    return g_variant_builder_end(&builder);
}

} // namespace

// Static functions in the shapes GDBus wants for its C callbacks. Being nested, they may reach the
// notifier's private members; the user data they get is the StatusNotifier itself, which therefore
// has to outlive its registrations and its name watch.
struct StatusNotifier::Glue {
    // Takes the value from the current status_ at the time of asking, so show() has no cached
    // properties to refresh. Null means the name is unknown, and getProperty() turns that into a
    // D-Bus error.
    static GVariant* itemProperty(StatusNotifier& self, const char* name) {
        const auto look = app::indicatorLook(self.status_);
        const std::string theme = self.iconThemePath_.value_or("");
        if (g_strcmp0(name, "Category") == 0)
            return g_variant_new_string("SystemServices");
        if (g_strcmp0(name, "Id") == 0)
            return g_variant_new_string("VoneloVPN");
        if (g_strcmp0(name, "Title") == 0)
            return g_variant_new_string(look.title.c_str());
        if (g_strcmp0(name, "Status") == 0)
            return g_variant_new_string(look.status.c_str());
        if (g_strcmp0(name, "WindowId") == 0)
            return g_variant_new_int32(0);
        if (g_strcmp0(name, "IconThemePath") == 0)
            return g_variant_new_string(theme.c_str());
        if (g_strcmp0(name, "IconName") == 0)
            return g_variant_new_string(look.iconName.c_str());
        if (g_strcmp0(name, "OverlayIconName") == 0 || g_strcmp0(name, "AttentionIconName") == 0 ||
            g_strcmp0(name, "AttentionMovieName") == 0)
            return g_variant_new_string("");
        if (g_strcmp0(name, "IconPixmap") == 0 || g_strcmp0(name, "OverlayIconPixmap") == 0 ||
            g_strcmp0(name, "AttentionIconPixmap") == 0)
            return emptyPixmaps();
        // The fields are icon name, pixmaps, title and text. The @ in the format inserts a value
        // that is already built and takes over its floating reference.
        if (g_strcmp0(name, "ToolTip") == 0)
            return g_variant_new("(s@a(iiay)ss)", look.iconName.c_str(), emptyPixmaps(), look.title.c_str(),
                                 look.tooltip.c_str());
        // False tells the host that the item is more than a menu, so a primary click can arrive as
        // Activate.
        if (g_strcmp0(name, "ItemIsMenu") == 0)
            return g_variant_new_boolean(FALSE);
        if (g_strcmp0(name, "Menu") == 0)
            return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    static GVariant* menuProperty(StatusNotifier& self, const char* name) {
        if (g_strcmp0(name, "Version") == 0)
            return g_variant_new_uint32(3);
        if (g_strcmp0(name, "TextDirection") == 0)
            return g_variant_new_string("ltr");
        if (g_strcmp0(name, "Status") == 0)
            return g_variant_new_string("normal");
        if (g_strcmp0(name, "IconThemePath") == 0) {
            // The length given below decides the result: without a theme path it is 0 and the
            // property is an empty array, not an array holding an empty string.
            const char* paths[] = {self.iconThemePath_ ? self.iconThemePath_->c_str() : nullptr, nullptr};
            return g_variant_new_strv(paths, self.iconThemePath_ ? 1 : 0);
        }
        return nullptr;
    }

    static GVariant* getProperty(GDBusConnection*, const char*, const char*, const char* interface,
                                 const char* name, GError** error, gpointer data) {
        auto& self = *static_cast<StatusNotifier*>(data);
        // Two objects share this function, and the interface name tells them apart. GDBus takes
        // over the floating value that is returned; a null return is allowed only with the error
        // set.
        GVariant* value =
            g_strcmp0(interface, kItemInterface) == 0 ? itemProperty(self, name) : menuProperty(self, name);
        if (!value)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return value;
    }

    // The menu's root (id 0) with its entries, or one entry without children.
    static GVariant* layout(StatusNotifier& self, int parent, const char* const* names) {
        // Built anew for each request, so the entries and their checked state match the status and
        // mode that show() stored last.
        const auto items = app::indicatorMenu(self.status_, self.mode_);
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        // Entries are listed one level deep with empty child arrays, which is why the requested
        // recursion depth plays no part. The names filter applies to the entries, not to the
        // root's own property.
        if (parent == 0) {
            for (const auto& item : items)
                g_variant_builder_add(&children, "v",
                                      g_variant_new("(i@a{sv}@av)", item.id, itemProperties(item, names),
                                                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
            GVariantBuilder root;
            g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
            return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&root),
                                 g_variant_builder_end(&children));
        }
        // Nothing was added to the children builder on this path, so ending it gives the empty
        // array that a single entry needs.
        for (const auto& item : items)
            if (item.id == parent)
                return g_variant_new("(i@a{sv}@av)", item.id, itemProperties(item, names),
                                     g_variant_builder_end(&children));
        // An unknown id leaves the builder unfinished; it has to be cleared here or its memory
        // would leak.
        g_variant_builder_clear(&children);
        return nullptr;
    }

    // Acts on "clicked" and ignores other kinds, such as "hovered". The id is looked up together
    // with the current status, and an id that yields no command does nothing.
    static void event(StatusNotifier& self, int id, const char* kind) {
        if (g_strcmp0(kind, "clicked") != 0)
            return;
        if (auto command = app::indicatorCommand(id, self.status_); command && self.callbacks_.command)
            self.callbacks_.command(*command);
    }

    // Serves the methods of both objects. A GDBus invocation must be answered exactly once, and
    // answering gives up our reference to it, so each branch replies and then returns without
    // using it again.
    static void callMethod(GDBusConnection*, const char*, const char*, const char* interface,
                           const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer data) {
        auto& self = *static_cast<StatusNotifier*>(data);
        if (g_strcmp0(interface, kItemInterface) == 0) {
            // A click on the icon itself brings the window, as 打开主界面 does.
            if (g_strcmp0(method, "Activate") == 0 && self.callbacks_.command)
                self.callbacks_.command(app::IndicatorCommand::openWindow);
            // A null value stands for an empty reply. The item's other methods, ContextMenu,
            // SecondaryActivate and Scroll, get it too and have no effect.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (g_strcmp0(method, "GetLayout") == 0) {
            gint32 parent = 0, depth = 0;
            const char** names = nullptr;
            // This format allocates the array but borrows the strings from the parameters. So the
            // array alone is freed, with g_free(), and not before layout() has read it.
            g_variant_get(parameters, "(ii^a&s)", &parent, &depth, &names);
            GVariant* tree = layout(self, parent, names);
            g_free(names);
            if (!tree) {
                g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                           "No such menu entry");
                return;
            }
            // The revision sent with the tree is the one LayoutUpdated announced last, which lets
            // a host tell whether its copy is current. The reply takes over the floating tree.
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u@(ia{sv}av))", self.revision_, tree));
            return;
        }
        if (g_strcmp0(method, "GetGroupProperties") == 0) {
            GVariantIter* ids = nullptr;
            const char** names = nullptr;
            g_variant_get(parameters, "(ai^a&s)", &ids, &names);
            const auto items = app::indicatorMenu(self.status_, self.mode_);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 id = 0;
            // The reply follows the order of the ids asked for. An id that no entry has is skipped
            // without an error, and an id given twice is answered twice; an empty list of ids gets
            // an empty reply.
            while (g_variant_iter_next(ids, "i", &id))
                for (const auto& item : items)
                    if (item.id == id)
                        g_variant_builder_add(&out, "(i@a{sv})", id, itemProperties(item, names));
            g_variant_iter_free(ids);
            g_free(names);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
            return;
        }
        if (g_strcmp0(method, "GetProperty") == 0) {
            gint32 id = 0;
            const char* name = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &name);
            for (const auto& item : app::indicatorMenu(self.status_, self.mode_)) {
                if (item.id != id)
                    continue;
                // A list with one name makes itemProperties() build just the property wanted, or
                // an empty dictionary if the entry lacks it.
                const char* names[] = {name, nullptr};
                GVariant* properties = itemProperties(item, names);
                GVariant* value = g_variant_lookup_value(properties, name, nullptr);
                // The dictionary is still floating: sinking it makes the reference ours, and
                // dropping that one frees it. The looked-up value holds a reference of its own and
                // survives.
                g_variant_unref(g_variant_ref_sink(properties));
                if (value) {
                    // The value is no longer floating, so the reply adds its own reference and
                    // ours has to be released afterwards.
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
                    g_variant_unref(value);
                    return;
                }
            }
            // Reached for an unknown id and also for a property the entry doesn't have, such as
            // "toggle-state" on an entry that is not a radio one.
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                       "No such property");
            return;
        }
        if (g_strcmp0(method, "Event") == 0) {
            gint32 id = 0;
            const char* kind = nullptr;
            // The two null pointers skip the event's data and timestamp, which are not used.
            g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
            // The kind is borrowed from the parameters, which may be freed with the invocation
            // once it is answered, so a copy is taken before that.
            std::string what(kind);
            // Answered first: the command may quit the app.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            event(self, id, what.c_str());
            return;
        }
        if (g_strcmp0(method, "EventGroup") == 0) {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            // Events are copied out first, then the call is answered, and only then are the
            // commands run. The borrowed strings would not be sure to last beyond the answer.
            std::vector<std::pair<int, std::string>> clicks;
            gint32 id = 0;
            const char* kind = nullptr;
            GVariant* payload = nullptr;
            guint32 timestamp = 0;
            while (g_variant_iter_next(events, "(i&svu)", &id, &kind, &payload, &timestamp)) {
                clicks.emplace_back(id, kind);
                // Unpacking a variant hands over a new reference on each turn, so it is released
                // even though the payload goes unread.
                g_variant_unref(payload);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
            // Clicks run in the order they were sent.
            for (const auto& [each, what] : clicks)
                event(self, each, what.c_str());
            return;
        }
        if (g_strcmp0(method, "AboutToShow") == 0) {
            // The callback gets its chance to refresh the state before the reply. The reply says
            // that no update is needed; if the callback leads to show() with a different menu,
            // LayoutUpdated reports that by itself.
            if (self.callbacks_.menuAboutToShow)
                self.callbacks_.menuAboutToShow();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
            return;
        }
        if (g_strcmp0(method, "AboutToShowGroup") == 0) {
            // One callback serves the whole group, whatever ids it names. Both arrays in the reply
            // are empty: no updates needed, no ids in error.
            if (self.callbacks_.menuAboutToShow)
                self.callbacks_.menuAboutToShow();
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
            return;
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   method);
    }

    // GDBus calls this for a watcher that is already running when the watch begins and again
    // whenever a new one takes the name, so the item comes back after a panel restarts.
    static void watcherAppeared(GDBusConnection*, const char*, const char*, gpointer data) {
        static_cast<StatusNotifier*>(data)->registerWithWatcher();
    }

    // Also called at the start if nobody owns the name.
    static void watcherVanished(GDBusConnection*, const char*, gpointer data) {
        static_cast<StatusNotifier*>(data)->registered_ = false;
    }

    static void registered(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        // Gives either a reply or an error, never both. The reply's content is of no interest, but
        // the reference is ours to release.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
            // Cancelled: the item is gone, `data` with it.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                std::fprintf(stderr, "VoneloVPN: the indicator host refused the item: %s\n", error->message);
            g_error_free(error);
            return;
        }
        g_variant_unref(reply);
        // Reached on success alone, so reading the user data here relies on the destructor having
        // cancelled any call still pending.
        static_cast<StatusNotifier*>(data)->registered_ = true;
    }
};

StatusNotifier::StatusNotifier(Callbacks callbacks, std::optional<std::string> iconThemePath)
    : callbacks_(std::move(callbacks)), iconThemePath_(std::move(iconThemePath)) {
    GError* error = nullptr;
    // A blocking call that returns a reference to the process's shared connection. On failure bus_
    // stays null, which is what the destructor and show() test before using the bus.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
        g_clear_error(&error);
        return;
    }
    // The third entry, the property setter, is null because the interfaces declare their
    // properties as read-only.
    static const GDBusInterfaceVTable vtable = {&Glue::callMethod, &Glue::getProperty, nullptr, {}};
    auto* info = introspection();
    // Both objects are exported before the watcher is told about the item, so a host that answers
    // the announcement by reading them finds them in place.
    itemRegistration_ = g_dbus_connection_register_object(
        bus_, kItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface), &vtable, this, nullptr,
        &error);
    // Clearing also sets the pointer back to null, as the next GLib call that takes it requires. A
    // failed registration does not stop the constructor.
    g_clear_error(&error);
    menuRegistration_ = g_dbus_connection_register_object(
        bus_, kMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface), &vtable, this, nullptr,
        &error);
    g_clear_error(&error);
    // The name hosts expect of an item; the watcher is told it, not our unique name.
    busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // For process 1234 the name is "org.kde.StatusNotifierItem-1234-1".
    nameOwning_ = g_bus_own_name_on_connection(bus_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                               nullptr, nullptr, nullptr);
    // Created before the watch starts, since registerWithWatcher() passes it along as soon as the
    // watcher is seen.
    cancellable_ = g_cancellable_new();
    watcherWatch_ =
        g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Glue::watcherAppeared, &Glue::watcherVanished, this, nullptr);
}

StatusNotifier::~StatusNotifier() {
    if (!bus_)
        return;
    // Cancelling makes a pending registration finish with the cancelled error, on which
    // registered() leaves the dead object alone. The watch, the name and the objects are then
    // given up while the connection is still held.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_bus_unwatch_name(watcherWatch_);
    g_bus_unown_name(nameOwning_);
    g_dbus_connection_unregister_object(bus_, itemRegistration_);
    g_dbus_connection_unregister_object(bus_, menuRegistration_);
    g_object_unref(bus_);
}

// Does not wait: the outcome arrives in registered(). The timeout of -1 means the D-Bus default.
void StatusNotifier::registerWithWatcher() {
    g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, &Glue::registered, this);
}

void StatusNotifier::show(app::CoreStatus status, std::optional<app::ProxyMode> mode) {
    // Look and menu are taken from the old state first, because the signals below depend on what
    // differs. The new state is stored before any signal goes out, so a host that reads at once
    // gets the new values.
    const auto before = app::indicatorLook(status_);
    const auto menuBefore = app::indicatorMenu(status_, mode_);
    status_ = status;
    mode_ = mode;
    if (!bus_)
        return;
    const auto look = app::indicatorLook(status_);
    auto emit = [this](const char* path, const char* interface, const char* name, GVariant* parameters) {
        // A null destination broadcasts the signal to whoever listens.
        g_dbus_connection_emit_signal(bus_, nullptr, path, interface, name, parameters, nullptr);
    };
    if (look.iconName != before.iconName)
        emit(kItemPath, kItemInterface, "NewIcon", nullptr);
    if (look.title != before.title)
        emit(kItemPath, kItemInterface, "NewTitle", nullptr);
    if (look.tooltip != before.tooltip)
        emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
    if (look.status != before.status)
        emit(kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", look.status.c_str()));
    // Covers changes that leave the icon alone, such as another mode being checked. The revision
    // rises first: from 4, the signal carries 5 and the next GetLayout answers 5. Parent 0 means
    // the whole menu is to be read again.
    if (app::indicatorMenu(status_, mode_) != menuBefore)
        emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", ++revision_, 0));
}

} // namespace vonelo::gtk
