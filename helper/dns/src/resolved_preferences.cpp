/*
 * Edits DNS settings through systemd-resolved over the system bus, with network links standing in
 * as the services of NetworkPreferences. lock() must come first, because it opens the bus that
 * listing and committing use; the purpose and the core's link name must also be set before
 * services(), whose list is read once and then kept. Edits change only the text lists held in
 * memory. commitChanges() parses those lists into binary addresses and sends them in a way that
 * depends on the purpose. At the end stand the text form of a server, its parser, and two helpers
 * that open a bus of their own.
 */
#include "vonelo/helper/resolved_preferences.hpp"

#include "vonelo/helper/network_preferences.hpp"
#include "vonelo/helper/resolv_conf_preferences.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/unique_fd.hpp"

#include "private_files.hpp"
#include "system_bus.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

namespace vonelo::helper {

using nlohmann::json;

namespace {

using bus::Bus;
using bus::BusError;
using bus::Message;

constexpr const char* kBusName = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManagerInterface = "org.freedesktop.resolve1.Manager";
constexpr const char* kLinkInterface = "org.freedesktop.resolve1.Link";

using Failure = std::unexpected<std::string>;

// How long a takeover waits for resolved to know the core's new device, and how often it looks.
constexpr std::chrono::milliseconds kNewLinkGrace{2000};
// With a grace of 2000 ms this gives at most 40 sleeps, so up to 41 reads. Only the sleeps are
// counted, so slow bus calls make the real wait longer.
constexpr std::chrono::milliseconds kNewLinkPoll{50};

using Domain = std::pair<std::string, bool>; // name, routing only
using Domains = std::vector<Domain>;

// The root domain, for routing only, sends lookups for all names to the link that carries it.
// restore() also compares against this value to recognise a link that still has the takeover's
// routing.
const Domains kTakeOverDomains = {{".", true}};

// What resolved reports for one link.
struct LinkState {
    std::vector<ResolvedServer> servers;
    Domains domains;
    bool defaultRoute = false;
};

// Reads a(iayqs) (DNSEx) into servers.
int readServers(sd_bus_message* m, std::vector<ResolvedServer>& servers) {
    // sd-bus returns a positive number when it entered a container, 0 at the end of the array and
    // a negative errno on failure. The loop therefore stops on both of the last two, and r has to
    // be checked again after it.
    int r = sd_bus_message_enter_container(m, 'a', "(iayqs)");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "iayqs")) > 0) {
        ResolvedServer server;
        int family = 0;
        const void* bytes = nullptr;
        size_t size = 0;
        const char* name = nullptr;
        // The byte array and the name point into the message, so both are copied into the server
        // below and do not depend on how long the message lives.
        if ((r = sd_bus_message_read(m, "i", &family)) < 0 ||
            (r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0 ||
            (r = sd_bus_message_read(m, "qs", &server.port, &name)) < 0)
            return r;
        // The struct has to be left before the next one can be entered, also when its server is
        // dropped below.
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
        server.family = family;
        server.address.assign(static_cast<const char*>(bytes), size);
        server.name = name ? name : "";
        // Entries of another family or with a length that does not fit are skipped without failing
        // the read. resolvedServerText relies on this: inet_ntop reads 4 or 16 bytes depending on
        // the family, whatever the string holds.
        if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))
            servers.push_back(std::move(server));
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

int readDomains(sd_bus_message* m, Domains& domains) {
    int r = sd_bus_message_enter_container(m, 'a', "(sb)");
    if (r < 0)
        return r;
    const char* name = nullptr;
    // sd-bus stores a boolean as an int, so a bool variable here would be written past its end.
    int routeOnly = 0;
    while ((r = sd_bus_message_read(m, "(sb)", &name, &routeOnly)) > 0)
        domains.emplace_back(name, routeOnly != 0);
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// Asks the manager for the link's object path, then reads three properties from that object. They
// are separate calls, not one snapshot, and a failure in one of them fails the whole read, so a
// caller never gets a half-filled state.
std::expected<LinkState, std::string> readLink(sd_bus* bus, int ifindex, const std::string& name) {
    auto failed = [&](const BusError& error, int r) {
        return Failure("cannot read the DNS settings of " + name +
                       " from systemd-resolved: " + error.describe(r));
    };
    BusError error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kBusName, kManagerPath, kManagerInterface, "GetLink", error.get(), &reply,
                               "i", ifindex);
    Message linkReply(reply);
    if (r < 0)
        return failed(error, r);
    const char* pathText = nullptr;
    if ((r = sd_bus_message_read(reply, "o", &pathText)) < 0)
        return failed(error, r);
    std::string path = pathText;

    LinkState state;
    sd_bus_message* value = nullptr;
    r = sd_bus_get_property(bus, kBusName, path.c_str(), kLinkInterface, "DNSEx", error.get(), &value,
                            "a(iayqs)");
    Message dns(value);
    if (r < 0 || (r = readServers(value, state.servers)) < 0)
        return failed(error, r);
    // The old pointer is already held by the wrapper above. Were it left here and the next call
    // failed without writing a new one, the second wrapper would be given the same message.
    value = nullptr;
    r = sd_bus_get_property(bus, kBusName, path.c_str(), kLinkInterface, "Domains", error.get(), &value,
                            "a(sb)");
    Message domains(value);
    if (r < 0 || (r = readDomains(value, state.domains)) < 0)
        return failed(error, r);
    int defaultRoute = 0;
    r = sd_bus_get_property_trivial(bus, kBusName, path.c_str(), kLinkInterface, "DefaultRoute", error.get(),
                                    'b', &defaultRoute);
    if (r < 0)
        return failed(error, r);
    state.defaultRoute = defaultRoute != 0;
    return state;
}

// ---- the kept settings of the links ("original" file), as an earlier version wrote them when
// it took over every link; only read now, by the restore of such a takeover

struct Kept {
    Domains domains;
    bool defaultRoute = false;
};
using KeptLinks = std::map<std::string, Kept>;

// Expects an object keyed by link name, such as {"eth0": {"domains": [["corp.example", false]],
// "defaultRoute": true}}. The servers are not in it; they come from the caller's edits. One
// malformed entry rejects the whole file, and restore() then acts as if nothing had been kept.
std::optional<KeptLinks> readKept(const std::filesystem::path& file) {
    auto text = readPrivateFile(file);
    if (!text)
        return std::nullopt;
    // Parsing without exceptions yields a discarded value for broken JSON. Missing keys and wrong
    // types show up later, as exceptions from at() and get().
    auto document = json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    KeptLinks links;
    try {
        for (const auto& [name, entry] : document.items()) {
            Kept kept;
            for (const auto& domain : entry.at("domains"))
                kept.domains.emplace_back(domain.at(0).get<std::string>(), domain.at(1).get<bool>());
            kept.defaultRoute = entry.at("defaultRoute").get<bool>();
            links.emplace(name, std::move(kept));
        }
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return links;
}

// ---- bus calls that change a link

std::expected<void, std::string> call(sd_bus* bus, const std::string& link, const char* method,
                                      const std::function<int(sd_bus_message*)>& append) {
    // Builds one manager call, lets append add the arguments, and waits for the answer. r carries
    // the first failure past the remaining steps to the single error exit, so a message whose
    // arguments could not be appended is not sent. An empty append means a method without
    // arguments.
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kBusName, kManagerPath, kManagerInterface, method);
    Message m(raw);
    if (r >= 0 && append)
        r = append(raw);
    BusError error;
    if (r >= 0) {
        sd_bus_message* reply = nullptr;
        // A timeout of 0 selects sd-bus's default. The reply has no content of interest, and unref
        // accepts the null pointer left by a failed call.
        r = sd_bus_call(bus, raw, 0, error.get(), &reply);
        sd_bus_message_unref(reply);
    }
    if (r < 0)
        return Failure(std::string("systemd-resolved refused ") + method + " on " + link + ": " +
                       error.describe(r));
    return {};
}

std::expected<void, std::string> setServers(sd_bus* bus, int ifindex, const std::string& link,
                                            const std::vector<ResolvedServer>& servers) {
    // The plain call where nothing needs the extended form, which older resolved lacks.
    bool extended = std::any_of(servers.begin(), servers.end(),
                                [](const ResolvedServer& s) { return s.port != 0 || !s.name.empty(); });
    // Replaces the link's whole list, and an empty vector clears it. The form is chosen for the
    // list, not per server: if one of two servers has port 853, both go out through SetLinkDNSEx,
    // the other with port 0 and an empty name.
    return call(bus, link, extended ? "SetLinkDNSEx" : "SetLinkDNS", [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "i", ifindex);
        if (r < 0 || (r = sd_bus_message_open_container(m, 'a', extended ? "(iayqs)" : "(iay)")) < 0)
            return r;
        for (const auto& server : servers) {
            if ((r = sd_bus_message_open_container(m, 'r', extended ? "iayqs" : "iay")) < 0 ||
                (r = sd_bus_message_append(m, "i", server.family)) < 0 ||
                (r = sd_bus_message_append_array(m, 'y', server.address.data(), server.address.size())) < 0)
                return r;
            // The appended fields must match the signature the struct was opened with; the plain
            // form ends after the address.
            if (extended && (r = sd_bus_message_append(m, "qs", server.port, server.name.c_str())) < 0)
                return r;
            if ((r = sd_bus_message_close_container(m)) < 0)
                return r;
        }
        return sd_bus_message_close_container(m);
    });
}

// Replaces the link's domains as a whole, so an empty list removes a routing domain that was set
// before.
std::expected<void, std::string> setDomains(sd_bus* bus, int ifindex, const std::string& link,
                                            const Domains& domains) {
    return call(bus, link, "SetLinkDomains", [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "i", ifindex);
        if (r < 0 || (r = sd_bus_message_open_container(m, 'a', "(sb)")) < 0)
            return r;
        for (const auto& [name, routeOnly] : domains)
            if ((r = sd_bus_message_append(m, "(sb)", name.c_str(), static_cast<int>(routeOnly))) < 0)
                return r;
        return sd_bus_message_close_container(m);
    });
}

std::expected<void, std::string> setDefaultRoute(sd_bus* bus, int ifindex, const std::string& link, bool on) {
    return call(bus, link, "SetLinkDefaultRoute", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ib", ifindex, static_cast<int>(on));
    });
}

// Drops servers, domains and default route set on the link in a single call, which setting an
// empty server list would not do.
std::expected<void, std::string> revert(sd_bus* bus, int ifindex, const std::string& link) {
    return call(bus, link, "RevertLink",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifindex); });
}

// ---- preferences

class LinkDNS final : public DNSProtocol {
  public:
    explicit LinkDNS(std::vector<std::string> servers) : servers_(std::move(servers)) {}

    std::optional<json> configuration() const override { return serverConfiguration(servers_); }

    // A configuration that is no dictionary at all holds no servers.
    bool setConfiguration(const json& configuration) override {
        // A non-object becomes an empty list, which clears the link's servers on commit. An object
        // whose servers cannot be read is refused and leaves the earlier list in place. Whether
        // each text parses as a server is checked later, in send().
        auto servers =
            configuration.is_object() ? serverAddresses(configuration) : std::vector<std::string>{};
        if (!servers)
            return false;
        servers_ = std::move(*servers);
        // Set even when the new list equals the old one. A takeover needs that, because a link
        // with the right servers must still get its domains and default route.
        changed_ = true;
        return true;
    }

    const std::vector<std::string>& servers() const { return servers_; }
    bool changed() const { return changed_; }

  private:
    std::vector<std::string> servers_;
    bool changed_ = false;
};

// A link as it was when listed, plus the edits to its servers. The index is not kept: it is looked
// up again by name before writing, since the link may have gone by then.
class Link final : public NetworkService {
  public:
    Link(std::string name, bool up, LinkState state)
        : name_(std::move(name)), up_(up), state_(std::move(state)), dns_(texts(state_.servers)) {}

    // The name doubles as the ID because an index can change when a device is recreated or the
    // machine reboots, while the name can still match.
    std::optional<std::string> serviceID() const override { return name_; }
    std::optional<std::string> name() const override { return name_; }
    bool enabled() const override { return up_; }
    std::optional<std::string> interfaceName() const override { return name_; }
    DNSProtocol* dnsProtocol() override { return &dns_; }
    bool addDNSProtocol() override { return false; }

    // Stays as read at listing time, whatever is edited or sent afterwards; restore() bases its
    // choice on these older domains.
    const LinkState& state() const { return state_; }
    const LinkDNS& dns() const { return dns_; }

  private:
    static std::vector<std::string> texts(const std::vector<ResolvedServer>& servers) {
        std::vector<std::string> out;
        for (const auto& server : servers)
            out.push_back(resolvedServerText(server));
        return out;
    }

    std::string name_;
    bool up_;
    LinkState state_;
    // Must stay declared after state_: members are initialised in declaration order, and the
    // constructor builds this one from state_.servers.
    LinkDNS dns_;
};

// The handle for one edit. A takeover sees just the core's link; a restore, or a handle without a
// purpose, sees the links of the machine except loopback.
class Preferences final : public LockedPreferences {
  public:
    Preferences(std::filesystem::path lockFile, std::filesystem::path originalFile)
        : LockedPreferences(std::move(lockFile)), originalFile_(std::move(originalFile)) {}

    void setCoreInterface(const std::string& name) override { coreLink_ = name; }
    std::string takeOverTarget() const override { return "systemd-resolved, link " + coreLink_; }

    // The bus is checked before the lock file is touched, so a machine without a running resolved
    // fails at once instead of waiting for another editor. A failed ownership query counts as not
    // running.
    bool lock() override {
        auto bus = bus::openSystemBus();
        if (!bus)
            return fail(bus.error());
        if (!bus::hasOwner(bus->get(), kBusName).value_or(false))
            return fail("systemd-resolved is not running");
        bus_ = std::move(*bus);
        return LockedPreferences::lock();
    }

    // Null until lock() has opened the bus, which keeps callers that go through the set away from
    // services() while there is nothing to read from.
    NetworkSet* currentSet() override { return bus_ ? this : nullptr; }

    std::optional<std::vector<NetworkService*>> services() override {
        // Listed once, so later calls return the same objects with their edits still in them.
        // After a failure the flag stays false and the next call tries again.
        if (!listed_) {
            auto links = listLinks();
            if (!links) {
                fail(links.error());
                return std::nullopt;
            }
            links_ = std::move(*links);
            listed_ = true;
        }
        std::vector<NetworkService*> out;
        // The pointers belong to links_ and are valid as long as this handle lives.
        for (auto& link : links_)
            out.push_back(link.get());
        return out;
    }

    bool commitChanges() override {
        // Links are sent one after another without a rollback. When a call fails, what was sent
        // before it stays in effect and the caller gets the reason through failureReason().
        auto done = send();
        if (!done)
            return fail(done.error());
        return true;
    }

    // The edits took effect as they were sent.
    bool applyChanges() override { return true; }

  private:
    std::expected<std::vector<std::unique_ptr<Link>>, std::string> listLinks() {
        if (purpose_ == EditPurpose::takeOver)
            return listCoreLink();
        return listAllLinks();
    }

    // A takeover's one service: the core's own link, as resolved sees it.
    std::expected<std::vector<std::unique_ptr<Link>>, std::string> listCoreLink() {
        if (coreLink_.empty())
            return Failure(std::string("the core's network link is not known"));
        unsigned index = ::if_nametoindex(coreLink_.c_str());
        if (index == 0)
            return Failure("the core's network link " + coreLink_ + " does not exist");
        // The socket carries no traffic; the ioctl just needs one to ask the kernel for the
        // interface flags.
        platform::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
        // terminated.
        std::strncpy(request.ifr_name, coreLink_.c_str(), IFNAMSIZ - 1);
        if (!probe || ::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0)
            return Failure("the core's network link " + coreLink_ + " does not exist");
        // The core brought the device up a moment ago; resolved learns of new links from the
        // kernel on its own time, so it is given a little of it.
        auto state = readLink(bus_.get(), static_cast<int>(index), coreLink_);
        for (auto waited = std::chrono::milliseconds(0); !state && waited < kNewLinkGrace;
             waited += kNewLinkPoll) {
            std::this_thread::sleep_for(kNewLinkPoll);
            // A device removed and created again under the same name has a new index. Waiting for
            // resolved to learn the old one would then be useless, so the loop gives up early.
            if (::if_nametoindex(coreLink_.c_str()) != index)
                return Failure("the core's network link " + coreLink_ + " does not exist");
            state = readLink(bus_.get(), static_cast<int>(index), coreLink_);
        }
        if (!state)
            return Failure(state.error());
        std::vector<std::unique_ptr<Link>> links;
        links.push_back(
            std::make_unique<Link>(coreLink_, (request.ifr_flags & IFF_UP) != 0, std::move(*state)));
        return links;
    }

    // A restore's services: every link, so that a backup an earlier version wrote for the
    // machine's own links (all of them taken over then) still finds them.
    std::expected<std::vector<std::unique_ptr<Link>>, std::string> listAllLinks() {
        std::vector<std::unique_ptr<Link>> links;
        struct if_nameindex* names = ::if_nameindex();
        if (!names)
            return Failure(std::string("cannot list the network links: ") + std::strerror(errno));
        // The array from if_nameindex must be freed as a whole; the owner does so on every return
        // below.
        std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> owned(names, ::if_freenameindex);
        platform::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        std::vector<std::pair<unsigned, std::string>> found;
        for (auto* n = names; n->if_index != 0; ++n)
            found.emplace_back(n->if_index, n->if_name);
        // Pairs compare by index first, so services come out in index order whatever order the
        // kernel gave.
        std::sort(found.begin(), found.end());
        for (const auto& [index, name] : found) {
            ifreq request{};
            std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
            if (!probe || ::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0)
                continue; // gone since it was listed
            // Loopback is not offered as a service, so a commit cannot change it.
            if (request.ifr_flags & IFF_LOOPBACK)
                continue;
            auto state = readLink(bus_.get(), static_cast<int>(index), name);
            if (!state) {
                // A link that went away in between, or one resolved has not seen yet, is no service.
                if (::if_nametoindex(name.c_str()) != index)
                    continue;
                return Failure(state.error());
            }
            links.push_back(
                std::make_unique<Link>(name, (request.ifr_flags & IFF_UP) != 0, std::move(*state)));
        }
        return links;
    }

    // Parses every changed list before the first bus call, so one bad address in the second link's
    // list fails the commit while the first link is still untouched.
    std::expected<void, std::string> send() {
        std::vector<Link*> changed;
        for (auto& link : links_)
            if (link->dns().changed())
                changed.push_back(link.get());
        // A link whose list is empty gets no entry here. The lookups with [] further down create
        // an empty one, which is why the map is passed on as non-const.
        std::map<Link*, std::vector<ResolvedServer>> servers;
        for (auto* link : changed) {
            for (const auto& text : link->dns().servers()) {
                auto server = parseResolvedServer(text);
                if (!server)
                    return Failure("“" + text + "” is not a DNS server address");
                servers[link].push_back(*server);
            }
        }
        if (purpose_ == EditPurpose::takeOver)
            return takeOver(changed, servers);
        if (purpose_ == EditPurpose::restore)
            return restore(changed, servers);
        // Without a purpose only the servers are replaced; domains and default route stay as they
        // are, and links that have gone are passed over.
        for (auto* link : changed)
            if (auto index = indexOf(*link); index > 0)
                if (auto done = setServers(bus_.get(), index, *link->name(), servers[link]); !done)
                    return done;
        return {};
    }

    // The link's index now; 0 when it is gone.
    static int indexOf(const Link& link) { return static_cast<int>(::if_nametoindex(link.name()->c_str())); }

    // Only the core's link is listed for a takeover: it is the core's own, so nothing of it
    // needs keeping, and resolved forgets it all when the core's device goes away.
    std::expected<void, std::string> takeOver(const std::vector<Link*>& changed,
                                              std::map<Link*, std::vector<ResolvedServer>>& servers) {
        // Servers go first, so that the link already has some when the root domain and the default
        // route start to direct lookups to it.
        for (auto* link : changed) {
            int index = indexOf(*link);
            // An error here, unlike in restore(): without the core's link the takeover would have
            // no effect, so it must not be reported as done.
            if (index <= 0)
                return Failure(*link->name() + " is gone");
            const std::string name = *link->name();
            if (auto done = setServers(bus_.get(), index, name, servers[link]); !done)
                return done;
            if (auto done = setDomains(bus_.get(), index, name, kTakeOverDomains); !done)
                return done;
            if (auto done = setDefaultRoute(bus_.get(), index, name, true); !done)
                return done;
        }
        return {};
    }

    // Chooses per link between the core's own, one with kept settings, and one with neither. The
    // kept file is removed only after the loop has finished, so a restore that fails halfway can
    // be tried again with it.
    std::expected<void, std::string> restore(const std::vector<Link*>& changed,
                                             std::map<Link*, std::vector<ResolvedServer>>& servers) {
        auto kept = readKept(originalFile_);
        for (auto* link : changed) {
            int index = indexOf(*link);
            if (index <= 0)
                continue; // vanished: nothing to give back
            const std::string name = *link->name();
            const auto& own = servers[link];
            // The core's link is given back to resolved's own idea of it, as if the core had
            // never set anything there.
            if (name == coreLink_) {
                if (auto done = revert(bus_.get(), index, name); !done)
                    return done;
                // The revert has already cleared the servers, so an empty backup needs no further
                // call.
                if (!own.empty())
                    if (auto done = setServers(bus_.get(), index, name, own); !done)
                        return done;
                continue;
            }
            // Any other link was taken over by an earlier version, which kept its settings.
            const Kept* settings = nullptr;
            if (kept)
                if (auto it = kept->find(name); it != kept->end())
                    settings = &it->second;
            if (settings) {
                // With no servers and no domains to put back, a revert removes everything the
                // takeover set. The kept default route is not sent in this case.
                if (own.empty() && settings->domains.empty()) {
                    if (auto done = revert(bus_.get(), index, name); !done)
                        return done;
                    continue;
                }
                if (auto done = setServers(bus_.get(), index, name, own); !done)
                    return done;
                // Sent even when the kept list is empty, because that is what takes the takeover's
                // root domain off the link.
                if (auto done = setDomains(bus_.get(), index, name, settings->domains); !done)
                    return done;
                if (auto done = setDefaultRoute(bus_.get(), index, name, settings->defaultRoute); !done)
                    return done;
                continue;
            }
            // Nothing kept (a reboot since the takeover): a link still routed to the core by our
            // "~." gets the backed-up servers on an otherwise clean slate; any other link was set
            // up anew by its manager and only gets its servers.
            if (link->state().domains == kTakeOverDomains)
                if (auto done = revert(bus_.get(), index, name); !done)
                    return done;
            // Skipped only when there are no servers and the link was just reverted. With no
            // servers and other domains, the empty list is sent and clears the link's servers.
            // Both tests use the domains from listing time, so the revert above does not change
            // the outcome.
            if (!own.empty() || link->state().domains != kTakeOverDomains)
                if (auto done = setServers(bus_.get(), index, name, own); !done)
                    return done;
        }
        (void)::unlink(originalFile_.c_str());
        return {};
    }

    std::filesystem::path originalFile_;
    std::string coreLink_;
    Bus bus_;
    bool listed_ = false;
    // Held by pointer so that the services handed out, and the Link pointers used as map keys in
    // send(), keep their addresses when the vector moves.
    std::vector<std::unique_ptr<Link>> links_;
};

} // namespace

// Writes the form parseResolvedServer reads back: address, then port, then name. An IPv6 address
// with port 853 and the name ns.example becomes the address in brackets followed by
// ":853#ns.example". Without a port there are no brackets, which the parser would refuse. The
// address must have the length its family calls for.
std::string resolvedServerText(const ResolvedServer& server) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(server.family, server.address.data(), text, sizeof text);
    std::string out = text;
    if (server.port != 0)
        out = (server.family == AF_INET6 ? "[" + out + "]" : out) + ":" + std::to_string(server.port);
    if (!server.name.empty())
        out += "#" + server.name;
    return out;
}

// Takes the text apart from the right: first the name, then the port, then the address. Anything
// left over or out of range makes the whole text invalid, so no partly understood server is sent
// to resolved.
std::optional<ResolvedServer> parseResolvedServer(std::string_view text) {
    ResolvedServer server;
    // Split at the first hash, so a later one becomes part of the name. A hash with nothing after
    // it is refused.
    if (auto hash = text.find('#'); hash != std::string_view::npos) {
        server.name = std::string(text.substr(hash + 1));
        if (server.name.empty())
            return std::nullopt;
        text = text.substr(0, hash);
    }
    std::string_view address = text;
    std::optional<std::string_view> port;
    if (text.starts_with('[')) {
        // A closing bracket must be followed by a colon, so a bracketed address without a port is
        // refused.
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // Exactly one colon can only separate an IPv4 address from its port, as IPv6 text has at
        // least two. A bare IPv6 address therefore gets here with no port and is parsed whole.
        auto colon = text.find(':');
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        // The end check refuses trailing text: "853x" stops at the x. "65536" fits an unsigned and
        // is caught by the range test, and 0 is refused because port 0 in ResolvedServer means
        // none was given.
        if (port->empty() || error != std::errc() || end != port->data() + port->size() || value == 0 ||
            value > 65535)
            return std::nullopt;
        server.port = static_cast<unsigned short>(value);
    }
    std::string a(address);
    // Large enough for either family; only the first 4 bytes are used for IPv4.
    unsigned char bytes[16];
    // Brackets only ever hold an IPv6 address.
    if (!text.starts_with('[') && ::inet_pton(AF_INET, a.c_str(), bytes) == 1) {
        server.family = AF_INET;
        server.address.assign(reinterpret_cast<char*>(bytes), 4);
    } else if (::inet_pton(AF_INET6, a.c_str(), bytes) == 1) {
        server.family = AF_INET6;
        server.address.assign(reinterpret_cast<char*>(bytes), 16);
    } else {
        // Host names end up here, since inet_pton accepts numeric addresses only.
        return std::nullopt;
    }
    return server;
}

PreferencesFactory resolvedPreferences(std::filesystem::path lockFile, std::filesystem::path originalFile) {
    // The paths are copied into each handle, not moved, so the factory can be called repeatedly.
    // Every handle has its own bus, listing and edits.
    return [lockFile = std::move(lockFile),
            originalFile = std::move(originalFile)]() -> std::unique_ptr<NetworkPreferences> {
        return std::make_unique<Preferences>(lockFile, originalFile);
    };
}

// Either sign is enough. A resolver file naming one of resolved's local stub addresses counts even
// if the bus cannot be reached; with an unreadable file or other servers in it, a running resolved
// still counts.
bool resolvedManagesDNS(const std::filesystem::path& resolvConf) {
    if (auto text = platform::fs::readFile(resolvConf))
        for (const auto& server : resolvConfServers(*text))
            if (server == "127.0.0.53" || server == "127.0.0.54")
                return true;
    auto bus = bus::openSystemBus();
    return bus && bus::hasOwner(bus->get(), kBusName).value_or(false);
}

bool flushResolvedCaches() {
    auto bus = bus::openSystemBus();
    if (!bus || !bus::hasOwner(bus->get(), kBusName).value_or(false))
        return false;
    // FlushCaches takes no arguments, hence the empty append. The link text serves just the error
    // message, which is dropped here in favour of a plain true or false.
    return call(bus->get(), "all links", "FlushCaches", {}).has_value();
}

} // namespace vonelo::helper
