// The app away from its window, with the real helper in a temp root running the stand-in core:
// a StatusNotifierWatcher and a notification server of this test's own on the session bus see the
// indicator, its state, its menu (whose clicks act on the helper) and the desktop notifications;
// the window's close (sent as a window manager sends it) hides it while connected and the helper's
// core keeps running. Runs under xvfb-run -a dbus-run-session, as root (the helper).

#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/transport.hpp"

#include "processes.hpp"
#include "run.hpp"
#include "temp_dir.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// After the test framework: Xlib's macros (None, Bool, Status) would rename its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

using namespace std::chrono_literals;

namespace vonelo::app {
namespace {

using ::testing::Contains;
using testing::eventually;
using ::testing::Not;
using testing::writeFile;

const std::string kApp = VONELO_STAGED_APP;
const std::string kHelper = VONELO_HELPER_PATH;
const std::string kSample = VONELO_SAMPLE_PROFILE;
constexpr std::string_view kResolvConf = "# scratch\nnameserver 1.1.1.1\n";

// A missing file reads as an empty string rather than an error, so polls on the app's event log
// can start before the app has written it.
std::string readIfThere(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One desktop notification as the test's server received it. The defaulted equality lets a test
// compare the full list of notices, so an extra, missing or reordered one fails it.
struct Notice {
    std::string title;
    std::string body;
    bool operator==(const Notice&) const = default;
};

// GoogleTest finds this operator to print a readable title and body when a comparison of notices
// fails.
std::ostream& operator<<(std::ostream& out, const Notice& notice) {
    return out << "{" << notice.title << " | " << notice.body << "}";
}

// An indicator host's watcher and a notification server, on a connection of their own to the
// session bus, served by a main loop on a thread of their own.
class DesktopServices {
  public:
    // The thread starts in the constructor's body, not in the initializer list: thread_ is
    // declared before the mutex and the fields that serve() uses, and they must exist before it
    // runs.
    DesktopServices() {
        thread_ = std::thread([this] { serve(); });
        // Waits until serve() has set context_ and loop_. They are written before started_ is set
        // under the mutex, so the destructor can read both from this thread without a lock of its
        // own.
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return started_; });
    }
    ~DesktopServices() {
        // The quit is posted into the loop's own context and not called from here. If serve() has
        // announced itself but not yet entered g_main_loop_run, the posted source waits for the
        // loop; a direct quit at that moment would be lost and the join would hang.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    bool ownsNames() const {
        // The service thread changes this state while the test thread polls it, so each accessor
        // takes the mutex and returns a copy that later calls cannot alter.
        std::lock_guard lock(mutex_);
        // Two is the number of names serve() asks for. Ownership arrives by callback after the
        // constructor has returned, so SetUp polls this before a test launches the app; without a
        // bus connection it stays false.
        return ownedNames_ == 2;
    }
    std::vector<std::string> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::vector<Notice> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    std::map<std::string, int> itemSignals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }

  private:
    // serve() picks the interfaces by position: the first is the watcher, the second the
    // notification server. Their order here must match those indexes.
    static constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

    // Handles the methods of both interfaces, told apart by method name alone. It runs on the
    // service thread, where the objects were registered, so what it records is shared with the
    // test thread. Every branch answers the invocation; otherwise the caller would wait until its
    // timeout.
    static void call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<DesktopServices*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            {
                std::lock_guard lock(self.mutex_);
                // The argument may be an object path instead of a bus name. A path says nothing of
                // who owns it, so the sender's unique name is kept, and Host can address either
                // form as a destination.
                self.items_.push_back(service[0] == '/' ? sender : service);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (g_strcmp0(method, "Notify") == 0) {
            const char* summary = nullptr;
            const char* body = nullptr;
            // The nulls skip the application name, replaced id, icon, actions, hints and timeout.
            // The two strings are borrowed from the parameters and are copied into the Notice
            // below while those are still alive.
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body,
                          nullptr, nullptr, nullptr);
            guint32 id = 0;
            {
                std::lock_guard lock(self.mutex_);
                self.notices_.push_back({summary, body});
                // The id is the count after the insert, so the first notice gets 1 and no notice
                // gets 0. The replaced id is ignored: a notification that updates an earlier one
                // is added as a further entry, which lets tests count every call.
                id = static_cast<guint32>(self.notices_.size());
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else if (g_strcmp0(method, "GetCapabilities") == 0) {
            const char* capabilities[] = {"body", "actions", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else if (g_strcmp0(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "test", "vonelo", "1", "1.2"));
        } else {
            // Hosts registering and notifications being closed need an answer but leave nothing
            // for a test to look at.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // Reads are answered from the list that call() fills. The host is reported as registered from
    // the start, so an app that checks for one before it shows an indicator finds it.
    static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                              GError**, gpointer data) {
        auto& self = *static_cast<DesktopServices*>(data);
        if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
            std::lock_guard lock(self.mutex_);
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            for (const auto& item : self.items_)
                g_variant_builder_add(&list, "s", item.c_str());
            return g_variant_builder_end(&list);
        }
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
        // ProtocolVersion is the remaining property declared in kXml.
        return g_variant_new_int32(0);
    }

    static void signal(GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant*,
                       gpointer data) {
        auto& self = *static_cast<DesktopServices*>(data);
        std::lock_guard lock(self.mutex_);
        // Counted per signal name over the whole life of the object and over all senders. A name
        // not seen yet starts at zero in the map.
        ++self.signals_[name];
    }

    // The service thread from start to end: it connects, publishes the objects, claims the names,
    // reports that it has started, runs the loop until the destructor quits it, then takes
    // everything down in reverse.
    void serve() {
        context_ = g_main_context_new();
        // GDBus delivers method calls, signals and name callbacks to the context that is the
        // thread's default when they are registered. This must come before the registrations
        // below, or the callbacks would go to the global default context, which this loop does not
        // run.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A private connection instead of the shared one from g_bus_get_sync, which Host uses in
        // this process. The services thus have a unique name of their own, and Host's calls come
        // from a different peer, as they would from a real desktop.
        GDBusConnection* bus =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, nullptr)
                    : nullptr;
        g_free(address);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        std::vector<guint> owned, registered;
        guint subscription = 0;
        if (bus) {
            static const GDBusInterfaceVTable vtable = {&call, &property, nullptr, {}};
            // Both objects are registered before the names are claimed, so a client that sees a
            // name appear finds the object behind it already there.
            registered.push_back(g_dbus_connection_register_object(
                bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr));
            registered.push_back(g_dbus_connection_register_object(
                bus, "/org/freedesktop/Notifications", info->interfaces[1], &vtable, this, nullptr, nullptr));
            // No sender is given, so signals from any item at this path are counted, whichever
            // name the app takes.
            subscription = g_dbus_connection_signal_subscribe(
                bus, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &signal, this, nullptr);
            for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"})
                owned.push_back(g_bus_own_name_on_connection(
                    bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
                    [](GDBusConnection*, const char*, gpointer data) {
                        // Called on this thread's loop once the bus grants a name, so ownsNames()
                        // becomes true after both have been granted.
                        auto& self = *static_cast<DesktopServices*>(data);
                        std::lock_guard lock(self.mutex_);
                        ++self.ownedNames_;
                    },
                    nullptr, this, nullptr));
        }
        {
            std::lock_guard lock(mutex_);
            // Set even when there is no bus, so the constructor returns instead of waiting
            // forever; SetUp then reports the failure when ownsNames() does not come true.
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        // The loop has been quit by now. Names and objects are released while the connection still
        // exists, and the context is released last because the loop and the registrations refer to
        // it.
        for (auto id : owned)
            g_bus_unown_name(id);
        if (bus) {
            for (auto id : registered)
                g_dbus_connection_unregister_object(bus, id);
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    int ownedNames_ = 0;
    std::vector<std::string> items_;
    std::vector<Notice> notices_;
    std::map<std::string, int> signals_;
};

// What a host does with an item: reads its properties, reads its menu, clicks an entry.
class Host {
  public:
    Host() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
    ~Host() {
        if (bus_)
            g_object_unref(bus_);
    }

    std::string iconName(const std::string& item) const {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconName"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        // A failed call becomes text that matches no icon name. Inside eventually() it counts as
        // not there yet and is tried again; in a plain comparison it shows up in the failure
        // message.
        if (!reply)
            return "(no answer)";
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // The string belongs to the variant, so it is copied into a std::string before the variant
        // is released.
        std::string name = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                               ? g_variant_get_string(value, nullptr)
                               : "(not a string)";
        g_variant_unref(value);
        g_variant_unref(reply);
        return name;
    }

    // A top-level menu entry with the values the tests check. The toggle state is 1 for a checked
    // entry and stays -1 when the app sends none.
    struct Entry {
        int id;
        std::string label;
        bool enabled;
        int toggleState;
    };

    // The menu's top level, as GetLayout gives it.
    std::vector<Entry> menu(const std::string& item) const {
        std::vector<Entry> entries;
        // Parent 0 is the root, depth -1 asks for all levels, and the empty list of names asks for
        // every property. The reply holds a revision, then the root as id, properties and
        // children.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!reply)
            return entries;
        // Child 1 of the reply is the root item, after the revision, and child 2 of that is its
        // list of children. Each child value fetched is a new reference, released below.
        GVariant* root = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            // These values stand when the item leaves a property out, since a lookup that finds
            // nothing does not touch its target. A separator without a label therefore appears as
            // an empty string, as in the expected list of labels.
            Entry entry{0, "", true, -1};
            GVariant* properties = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
            const char* label = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &label))
                entry.label = label;
            // The "b" format writes a gboolean, which is an int. Passing the address of the bool
            // in Entry would let it write past that field, so the value goes through a local
            // first.
            gboolean enabled = TRUE;
            if (g_variant_lookup(properties, "enabled", "b", &enabled))
                entry.enabled = enabled;
            g_variant_lookup(properties, "toggle-state", "i", &entry.toggleState);
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
            entries.push_back(entry);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(reply);
        return entries;
    }

    // The id of the entry labelled `label`, or -1.
    int idOf(const std::string& item, const std::string& label) const {
        // Fetches the menu anew each time, because labels follow the app's state: the entry for
        // connecting reads \"连接\" while disconnected and \"断开\" once connected. The first match
        // wins, and a menu that could not be read also gives -1.
        for (const auto& entry : menu(item))
            if (entry.label == label)
                return entry.id;
        return -1;
    }

    // Sends the event a tray host sends for a click. True means that the app answered the call,
    // not that the action is done, so tests poll for the effect afterwards.
    bool click(const std::string& item, int id) const {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(bus_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                                        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (error) {
            // Recorded as a failure here because the D-Bus message is known here; the false result
            // lets the caller's ASSERT_TRUE stop the test.
            ADD_FAILURE() << "Event: " << error->message;
            g_error_free(error);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

  private:
    GDBusConnection* bus_;
};

// The app's top-level windows on the X display, found by their _NET_WM_PID, as a window manager
// sees them.
class XWindows {
  public:
    // Opens the display named by DISPLAY, on a connection separate from the app's. Without a
    // display the pointer is null and shown() reports no windows.
    XWindows() : display_(XOpenDisplay(nullptr)) {}
    ~XWindows() {
        if (display_)
            XCloseDisplay(display_);
    }

    // The top-level windows of `pid` that are on screen.
    std::vector<Window> shown(pid_t pid) const {
        std::vector<Window> found;
        if (!display_)
            return found;
        XSync(display_, False);
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        // Lists the direct children of the root. A window that a window manager had put inside a
        // frame of its own would be one level deeper and not be found; the test display is
        // expected to have none doing so.
        if (!XQueryTree(display_, root, &root, &parent, &children, &count))
            return found;
        const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
        for (unsigned i = 0; i < count; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                   &items, &after, &data) != Success)
                continue;
            // Xlib hands back 32-bit properties as an array of longs, eight bytes each on 64-bit
            // Linux, so the value is read as unsigned long and then narrowed to a pid. A window
            // without the property has zero items and is not ours.
            const bool ours =
                data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
            if (data)
                XFree(data);
            XWindowAttributes attributes{};
            // A hidden window can still exist on the server. It has to be viewable to count, which
            // is how the tests tell hiding from showing.
            if (ours && XGetWindowAttributes(display_, children[i], &attributes) &&
                attributes.map_state == IsViewable)
                found.push_back(children[i]);
        }
        if (children)
            XFree(children);
        return found;
    }

    // The close a window manager sends for its title bar's close button.
    void close(Window window) const {
        // This asks the app to close and destroys nothing itself, so the app can choose to hide
        // the window or quit. That choice is what the close tests look at.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window. No reply is read afterwards, so the flush is needed to push the request out of
        // Xlib's buffer.
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

  private:
    Display* display_;
};

// One temp root, bus service, helper and app per test. The usual order is startHelper(), then a
// stored profile or a core started through ctl, then launch(); TearDown undoes whichever of these
// took place. The root is declared first and so destroyed last, after the processes that write
// into it.
class Background : public ::testing::Test {
  protected:
    testing::TempDir root{"vonelo-background"};
    std::filesystem::path sock = root / "helper.sock";
    std::filesystem::path eventsFile = root / "events";
    std::optional<DesktopServices> desktop;
    Host host;
    XWindows windows;
    std::optional<platform::ChildProcess> helper;
    std::optional<platform::ChildProcess> app;
    // The value each changed variable had before the test; an empty optional means it was not set
    // at all, which is restored by unsetting it.
    std::map<std::string, std::optional<std::string>> savedEnvironment;

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the helper runs as root";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a dbus-run-session";
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
        for (auto folder : {"data", "config", "home"})
            std::filesystem::create_directories(root / folder);
        // The per-user folders point into the temp root, so the profile and defaults a test stores
        // belong to that test and the user's own settings are left alone.
        setEnvironment("XDG_DATA_HOME", (root / "data").string());
        setEnvironment("XDG_CONFIG_HOME", (root / "config").string());
        setEnvironment("HOME", (root / "home").string());
        desktop.emplace();
        ASSERT_TRUE(eventually([&] { return desktop->ownsNames(); }, 10s)) << "the test's desktop services";
    }

    // Runs even when SetUp stopped at a failed assertion, so every part is checked before it is
    // taken down. The app goes first, while the helper and the desktop services it talks to are
    // still up.
    void TearDown() override {
        if (app && app->isRunning()) {
            app->kill();
            app->waitFor(10s);
        }
        if (helper) {
            // Asks the helper to stop the core while it can still answer. The result is ignored,
            // since a test may have left nothing running.
            ctl({"stop"});
            helper->terminate();
            // Fifteen seconds for an orderly end, then a kill. The wait after it collects the
            // killed process, and the logs are read after that, when the helper has finished
            // writing.
            if (!helper->waitFor(15s))
                helper->kill();
            helper->waitFor(10s);
        }
        desktop.reset();
        // Printed here because the temp root, and the logs with it, go away with the fixture.
        if (HasFailure())
            for (auto name : {"app.log", "helper.log", "events"})
                std::cerr << "---- " << name << "\n" << readIfThere(root / name) << "\n";
        for (auto& [name, value] : savedEnvironment)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

    void setEnvironment(const std::string& name, const std::string& value) {
        // The old value is saved on the first change alone. A second change of the same variable
        // in one test would otherwise save the test's own value and restore that.
        if (!savedEnvironment.contains(name)) {
            const char* old = std::getenv(name.c_str());
            savedEnvironment[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // The helper in the temp root; `dnsBackend` is where its DNS takeover writes.
    void startHelper(const std::string& dnsBackend) {
        // Known contents, so a test can tell whether the file was left or put back as it was.
        writeFile(root / "resolv.conf", kResolvConf);
        int log = ::open((root / "helper.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        platform::SpawnOptions o;
        o.executable = kHelper;
        o.arguments = {"--socket",      sock.string(), "--state-dir", (root / "state").string(),
                       "--dns-backend", dnsBackend,    "--foreground"};
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        ASSERT_TRUE(spawned) << spawned.error();
        helper.emplace(std::move(*spawned));
        // A running process is not yet a listening one, so this waits until the socket accepts a
        // connection. The assertions here return from this function alone; callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(eventually([&] { return protocol::connectTo(sock.string()).has_value(); }, 10s));
    }

    void storeProfile() {
        // Call it once per test: copy_file throws when the target already exists.
        std::filesystem::create_directories(root / "data/VoneloVPN/voneclash");
        std::filesystem::copy_file(kSample, root / "data/VoneloVPN/voneclash/config.yaml");
    }

    testing::RunResult ctl(std::vector<std::string> args) {
        // \"ctl\" has to be the first argument, since main() compares argv[1] with it; the socket
        // option and the command follow.
        std::vector<std::string> argv = {kApp, "ctl", "--socket", sock.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run(argv);
    }

    // The state's word alone, as `status --json` tells it.
    std::string helperStatus() {
        // Exceptions are turned off for the parse, so output that is not JSON gives a discarded
        // value and the result is an empty string. A poll then tries again instead of ending the
        // test.
        auto document = nlohmann::json::parse(ctl({"status", "--json"}).out, nullptr, false);
        // The newline is added here, so callers compare with \"connected\\n\" rather than the bare
        // word.
        return document.is_object() && document["state"].is_string()
                   ? document["state"].get<std::string>() + "\n"
                   : std::string();
    }

    int eventCount(const std::string& line) const {
        std::istringstream in(readIfThere(eventsFile));
        int count = 0;
        // Whole lines are compared, so \"window hidden\" does not match a longer line that
        // contains it. The count runs from the start of the test, which is why the second round of
        // hiding expects 2.
        for (std::string each; std::getline(in, each);)
            count += each == line ? 1 : 0;
        return count;
    }

    // Another launch of the app (the first one's, or the first); `extra` after the socket.
    platform::ChildProcess spawnApp(std::vector<std::string> extra = {}) {
        platform::SpawnOptions o;
        // env sets the two variables for this launch and then replaces itself with the app, which
        // in turn replaces itself with the window program. The pid stays the same throughout, so
        // app->pid() is the one found on the windows and in the indicator's name.
        o.executable = "/usr/bin/env";
        o.arguments = {"VONELO_WEBDRIVER=1", "VONELO_TEST_EVENTS=" + eventsFile.string(), kApp, "--socket",
                       sock.string()};
        o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
        int log = ::open((root / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        EXPECT_TRUE(spawned) << spawned.error();
        return std::move(*spawned);
    }

    // The app, once its indicator is registered with the test's watcher; returns the item's name.
    std::string launch(std::vector<std::string> extra = {}) {
        app.emplace(spawnApp(std::move(extra)));
        // Also ends when the app exits, so a crash at startup fails at once instead of after the
        // full minute. The check that it is still running tells the two cases apart.
        EXPECT_TRUE(eventually([&] { return !desktop->items().empty() || !app->isRunning(); }, 60s))
            << "the indicator never registered";
        EXPECT_TRUE(app->isRunning());
        auto items = desktop->items();
        // The most recent registration, or an empty string when there was none; tests assert on
        // that before they use it as a bus name.
        return items.empty() ? std::string() : items.back();
    }

    bool windowShown() const { return !windows.shown(app->pid()).empty(); }

    void expectCleanExit() {
        // A timeout stops here, before the status is read. The two checks after it separate an app
        // killed by a signal from one that returned an error code.
        ASSERT_TRUE(app->waitFor(60s)) << "the app did not end";
        EXPECT_FALSE(app->terminatedBySignal());
        EXPECT_EQ(app->terminationStatus(), 0);
    }
};

TEST_F(Background, TheIndicatorShowsTheStateAndItsMenuConnectsSwitchesModeDisconnectsAndQuits) {
    ASSERT_NO_FATAL_FAILURE(startHelper("resolvconf:" + (root / "resolv.conf").string()));
    storeProfile();
    const auto item = launch();
    ASSERT_FALSE(item.empty());
    // The name carries the pid of the process the test spawned, which also shows that the window
    // program took over that process and did not start a second one.
    EXPECT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1");
    EXPECT_EQ(host.iconName(item), "us.moltenreed.Vonelo-disconnected");
    std::vector<std::string> labels;
    for (const auto& entry : host.menu(item))
        labels.push_back(entry.label);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"连接", "", "规则", "全局", "直连", "", "打开主界面", "退出"}));

    ASSERT_TRUE(host.click(item, host.idOf(item, "连接")));
    // The helper is asked first and the app's icon after it. The app learns of the change a moment
    // later, so the icon is polled instead of compared once.
    ASSERT_TRUE(eventually([&] { return helperStatus() == "connected\n"; }, 60s))
        << "the helper never connected";
    ASSERT_TRUE(eventually([&] { return host.iconName(item) == "us.moltenreed.Vonelo-connected"; }, 30s));
    EXPECT_GE(desktop->itemSignals()["NewIcon"], 2) << "connecting, then connected";
    ASSERT_TRUE(eventually([&] { return !desktop->notices().empty(); }, 30s));
    EXPECT_EQ(desktop->notices().front().title, "VPN 已连接");

    // The core's mode, read from its controller, is the checked one; a click sets another.
    auto checked = [&](const std::string& label) {
        // An entry counts as checked when it is also enabled, so this waits until the modes can be
        // used. A menu that cannot be read gives false and is polled again.
        for (const auto& entry : host.menu(item))
            if (entry.label == label)
                return entry.enabled && entry.toggleState == 1;
        return false;
    };
    ASSERT_TRUE(eventually([&] { return checked("规则"); }, 30s)) << "the sample profile's mode is rule";
    ASSERT_TRUE(host.click(item, host.idOf(item, "全局")));
    ASSERT_TRUE(eventually([&] { return checked("全局"); }, 30s));
    // The modes exclude each other: checking the global one must clear the rule one.
    EXPECT_FALSE(checked("规则"));
    EXPECT_EQ(eventCount("indicator mode global"), 1);

    ASSERT_TRUE(host.click(item, host.idOf(item, "断开")));
    ASSERT_TRUE(eventually([&] { return helperStatus() == "disconnected\n"; }, 60s));
    ASSERT_TRUE(eventually([&] { return host.iconName(item) == "us.moltenreed.Vonelo-disconnected"; }, 30s));

    // By now the app is disconnected, so quitting has no core to stop first and the exit code is
    // plain 0.
    ASSERT_TRUE(host.click(item, host.idOf(item, "退出")));
    ASSERT_NO_FATAL_FAILURE(expectCleanExit());
    // The user's own disconnect is not announced: connected is the only notification.
    EXPECT_EQ(desktop->notices(),
              (std::vector<Notice>{{"VPN 已连接", "VoneloVPN 已连接，流量正经由代理转发"}}));
}

TEST_F(Background, ClosingWhileConnectedHidesTheWindowAndTheConnectionStays) {
    ASSERT_NO_FATAL_FAILURE(startHelper("resolvconf:" + (root / "resolv.conf").string()));
    // The core is started from the terminal before the app exists, so the app has to pick up a
    // connection it did not make. The exact list of notices at the end shows that it does not
    // announce this one.
    ASSERT_EQ(ctl({"start", "--profile", kSample}).exitCode, 0);
    const auto item = launch();
    ASSERT_TRUE(eventually([&] { return eventCount("status connected") == 1 && windowShown(); }, 60s));

    // Two rounds, because the background notice is expected for the first hide alone, and the
    // window must come back and hide again after a relaunch.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        windows.close(windows.shown(app->pid()).front());
        // The event log shows that the app chose to hide, and the X server then shows that the
        // window is really gone from the screen. Both are polled, as the close request is handled
        // asynchronously.
        ASSERT_TRUE(eventually([&] { return eventCount("window hidden") == round; }, 30s));
        ASSERT_TRUE(eventually([&] { return !windowShown(); }, 30s));
        EXPECT_TRUE(app->isRunning());
        EXPECT_EQ(helperStatus(), "connected\n");
        // Launched again: the running app presents the same window.
        auto second = spawnApp();
        const bool ended = second.waitFor(60s);
        // When the second launch hangs, the names on the bus and the state of both processes are
        // printed, as they show whether the first instance could be reached. It is then killed
        // before the assertion, so it does not outlive the test.
        if (!ended) {
            std::cerr << testing::run({"/usr/bin/gdbus", "call", "--session", "--dest",
                                       "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                       "--method", "org.freedesktop.DBus.ListNames"})
                             .out
                      << " second " << second.pid() << " first " << app->pid() << " running "
                      << app->isRunning() << " signal " << app->terminatedBySignal() << " status "
                      << app->terminationStatus().value_or(-1) << "\n";
            second.kill();
            second.waitFor(10s);
        }
        ASSERT_TRUE(ended);
        // The second process hands over to the first and ends with success; it does not stay as
        // another instance.
        EXPECT_EQ(second.terminationStatus(), 0);
        ASSERT_TRUE(eventually([&] { return windowShown(); }, 30s));
        EXPECT_EQ(helperStatus(), "connected\n");
    }
    const Notice hidden{"VoneloVPN 仍在后台运行",
                        "VPN 连接保持不变。点击托盘图标或再次打开 VoneloVPN，即可回到主界面"};
    ASSERT_TRUE(eventually([&] { return !desktop->notices().empty(); }, 30s));

    // Stopped behind the app's back: the poll finds the core gone and says so.
    ASSERT_EQ(ctl({"stop"}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return eventCount("status disconnected") == 1; }, 30s));
    // Waits for at least two notices, then compares the whole list, so a repeated background
    // notice from the second round would fail the test.
    ASSERT_TRUE(eventually([&] { return desktop->notices().size() >= 2; }, 30s));
    EXPECT_EQ(desktop->notices(),
              (std::vector<Notice>{hidden, {"VPN 连接已断开", "连接意外中断：内核已停止运行，请重新连接"}}))
        << "the first hide only is told";
    EXPECT_EQ(host.iconName(item), "us.moltenreed.Vonelo-disconnected");

    // Disconnected, the close quits as it always did.
    windows.close(windows.shown(app->pid()).front());
    ASSERT_NO_FATAL_FAILURE(expectCleanExit());
    // Still 2 after the third close: this time the window was not hidden, the app ended.
    EXPECT_EQ(eventCount("window hidden"), 2);
}

// A start that must fail: whether a profile is stored, whether the DNS file can be written, and
// the notice the user should get. The name becomes the suffix of the test's name.
struct FailedStart {
    const char* name;
    bool profile;
    bool dnsWritable;
    Notice notice;
};

class FailedStarts : public Background, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(FailedStarts, AreToldWithThePagesText) {
    const auto& c = GetParam();
    // A resolv.conf in a folder that does not exist cannot be taken over.
    ASSERT_NO_FATAL_FAILURE(startHelper(
        "resolvconf:" + (c.dnsWritable ? root / "resolv.conf" : root / "missing" / "resolv.conf").string()));
    if (c.profile)
        storeProfile();
    // The app is launched with the cause already in place, so the click on the menu runs into it
    // and the notice is the first of the test.
    const auto item = launch();
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(host.click(item, host.idOf(item, "连接")));
    ASSERT_TRUE(eventually([&] { return !desktop->notices().empty(); }, 60s));
    EXPECT_EQ(desktop->notices().front(), c.notice);
    // The failed start must leave nothing half done: the helper reports no core, the icon is back
    // to disconnected and the scratch resolv.conf has its first contents.
    EXPECT_EQ(helperStatus(), "disconnected\n");
    EXPECT_EQ(host.iconName(item), "us.moltenreed.Vonelo-disconnected");
    EXPECT_EQ(readIfThere(root / "resolv.conf"), kResolvConf);
}

// Each case breaks one thing. NoProfile has a DNS file that can be written but no profile;
// DnsTakeover has the profile but a DNS path in a folder that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStarts,
    ::testing::Values(FailedStart{"NoProfile", false, true, {"连接失败", "未获取到节点配置"}},
                      FailedStart{"DnsTakeover",
                                  true,
                                  false,
                                  {"DNS 接管失败", "系统 DNS 未能切换到 VoneloVPN，连接已停止，请重新连接"}}),
    [](const auto& each) { return std::string(each.param.name); });

TEST_F(Background, StartedHiddenAtLoginItConnectsWhenAskedAndShowsNoWindowUntilLaunchedAgain) {
    ASSERT_NO_FATAL_FAILURE(startHelper("resolvconf:" + (root / "resolv.conf").string()));
    storeProfile();
    std::filesystem::create_directories(root / "config/VoneloVPN");
    // Written before the launch, so the app finds the setting when it starts. Nothing clicks
    // connect in this test, so the connection must come from it.
    writeFile(root / "config/VoneloVPN/defaults.json", R"({"VoneConnectAtStart":"1"})");
    const auto item = launch({"--hidden"});
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(eventually([&] { return helperStatus() == "connected\n"; }, 60s));
    EXPECT_EQ(eventCount("started hidden"), 1);
    // Checked once the connection is up, so a window opened while connecting would have been
    // logged by then. The X server is asked as well, independently of the app's own log.
    EXPECT_EQ(eventCount("window presented"), 0);
    EXPECT_FALSE(windowShown());
    // A launch without --hidden is the user opening the app: it must bring up the first instance's
    // window, end by itself and leave the connection as it is.
    auto second = spawnApp();
    const bool ended = second.waitFor(60s);
    if (!ended) {
        second.kill();
        second.waitFor(10s);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(eventually([&] { return windowShown(); }, 30s));
    EXPECT_EQ(helperStatus(), "connected\n");
}

} // namespace
} // namespace vonelo::app
