/*
 * Implements the network preferences interface over plain structs, kept in memory or in a JSON
 * file, so that tests can watch an edit and make a chosen step fail. The store's factory loads the
 * network and gives each handle a copy; the set, services and protocols change that copy through
 * references, and a commit saves it back whole. Network, lock owner and counters live in the store
 * behind its mutex. Callers keep the order of lock, edit, commit, apply and unlock themselves: a
 * commit does not check who holds the lock.
 */
#include "memory_preferences.hpp"

#include "vonelo/platform/fs.hpp"

#include <atomic>

namespace vonelo::helper {

using nlohmann::json;

namespace {

// A missing key is fine and gives null; a value of another type clears `ok`. Nothing here sets
// `ok` back to true, so one flag can gather the result of many reads.
std::optional<std::string> optionalString(const json& object, const char* key, bool& ok) {
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Treats `ok` the same way; the fallback is returned for a missing key and for a wrong type alike.
bool optionalBool(const json& object, const char* key, bool fallback, bool& ok) {
    auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (!it->is_boolean()) {
        ok = false;
        return fallback;
    }
    return it->get<bool>();
}

} // namespace

json toJSON(const MemoryNetwork& network) {
    json services = json::array();
    for (const auto& s : network.services) {
        json service = json::object();
        if (s.id)
            service["id"] = *s.id;
        if (s.name)
            service["name"] = *s.name;
        service["enabled"] = s.enabled;
        if (s.interfaceName)
            service["interface"] = *s.interfaceName;
        // Written even when it holds JSON null. That keeps an entry without settings apart from no
        // entry at all, which leaves the key out.
        if (s.dns)
            service["dns"] = *s.dns;
        services.push_back(std::move(service));
    }
    const auto& f = network.failures;
    return json{{"currentSet", network.hasCurrentSet},
                {"services", std::move(services)},
                {"failures",
                 {{"createHandle", f.createHandle},
                  {"lock", f.lock},
                  {"listServices", f.listServices},
                  {"addProtocol", f.addProtocol},
                  {"commit", f.commit},
                  {"apply", f.apply}}}};
}

// Accepts a document whole or not at all. A wrong container type returns at once, while wrong
// strings and booleans are gathered in `ok` and judged at the end. Missing keys take defaults, so
// `{}` is a network with a current set and no services.
std::optional<MemoryNetwork> memoryNetworkFromJSON(const json& document) {
    if (!document.is_object())
        return std::nullopt;
    bool ok = true;
    MemoryNetwork network;
    network.hasCurrentSet = optionalBool(document, "currentSet", true, ok);
    if (auto it = document.find("services"); it != document.end()) {
        if (!it->is_array())
            return std::nullopt;
        for (const auto& entry : *it) {
            if (!entry.is_object())
                return std::nullopt;
            MemoryService service;
            service.id = optionalString(entry, "id", ok);
            service.name = optionalString(entry, "name", ok);
            service.enabled = optionalBool(entry, "enabled", true, ok);
            service.interfaceName = optionalString(entry, "interface", ok);
            if (auto dns = entry.find("dns"); dns != entry.end()) {
                if (!dns->is_object() && !dns->is_null())
                    return std::nullopt;
                service.dns = *dns;
            }
            network.services.push_back(std::move(service));
        }
    }
    if (auto it = document.find("failures"); it != document.end()) {
        if (!it->is_object())
            return std::nullopt;
        auto& f = network.failures;
        f.createHandle = optionalBool(*it, "createHandle", false, ok);
        f.lock = optionalBool(*it, "lock", false, ok);
        f.listServices = optionalBool(*it, "listServices", false, ok);
        f.addProtocol = optionalBool(*it, "addProtocol", false, ok);
        f.commit = optionalBool(*it, "commit", false, ok);
        f.apply = optionalBool(*it, "apply", false, ok);
    }
    if (!ok)
        return std::nullopt;
    return network;
}

namespace {

// A view of one service's DNS entry in the handle's copy; the store sees a change only after a
// commit.
class MemoryDNSProtocol final : public DNSProtocol {
  public:
    explicit MemoryDNSProtocol(MemoryService& service) : service_(service) {}

    std::optional<json> configuration() const override {
        // No entry and a JSON null entry both read as no configuration.
        if (!service_.dns || service_.dns->is_null())
            return std::nullopt;
        return *service_.dns;
    }

    bool setConfiguration(const json& configuration) override {
        // Null is refused along with other types, so a caller empties an entry by setting `{}`.
        if (!configuration.is_object())
            return false;
        service_.dns = configuration;
        return true;
    }

  private:
    MemoryService& service_;
};

class MemoryNetworkService final : public NetworkService {
  public:
    MemoryNetworkService(MemoryService& service, const MemoryFailures& failures)
        : service_(service), failures_(failures), protocol_(service) {}

    std::optional<std::string> serviceID() const override { return service_.id; }
    std::optional<std::string> name() const override { return service_.name; }
    bool enabled() const override { return service_.enabled; }
    std::optional<std::string> interfaceName() const override { return service_.interfaceName; }

    // The protocol object always exists but is handed out only while the service has an entry, and
    // JSON null counts as one.
    DNSProtocol* dnsProtocol() override { return service_.dns ? &protocol_ : nullptr; }

    bool addDNSProtocol() override {
        if (service_.dns || failures_.addProtocol)
            return false;
        // JSON null makes `dnsProtocol()` return the protocol while its configuration still reads
        // as none, until one is set.
        service_.dns = json(nullptr);
        return true;
    }

  private:
    MemoryService& service_;
    const MemoryFailures& failures_;
    MemoryDNSProtocol protocol_;
};

class MemorySet final : public NetworkSet {
  public:
    MemorySet(MemoryNetwork& network, std::string& failure) : network_(network), failure_(failure) {
        // Filled once here and not changed later, so the pointers from `services()` stay valid as
        // long as the set does. The entries refer into `network.services`, which must not grow or
        // shrink meanwhile.
        services_.reserve(network.services.size());
        for (auto& s : network.services)
            services_.emplace_back(s, network.failures);
    }

    std::optional<std::vector<NetworkService*>> services() override {
        if (network_.failures.listServices) {
            // Refers to the handle's own string, so `failureReason()` reports it.
            failure_ = "the store is set to refuse listing its services";
            return std::nullopt;
        }
        std::vector<NetworkService*> list;
        for (auto& s : services_)
            list.push_back(&s);
        return list;
    }

  private:
    MemoryNetwork& network_;
    std::string& failure_;
    std::vector<MemoryNetworkService> services_;
};

// Starts at 1 because a lock owner of 0 means that nobody holds the lock.
std::atomic<unsigned long> nextHandleID{1};

} // namespace

// A handle edits its own copy of the network, taken when it is created; a commit
// replaces the store's network with that copy. The lock never waits: a second
// holder fails at once, so a lock that an edit forgot to release shows up as a
// failure rather than a hung test. A handle destroyed while holding the lock
// leaves it held, just like a leaked system lock.
class MemoryPreferences final : public NetworkPreferences {
  public:
    MemoryPreferences(std::shared_ptr<MemoryStore> store, MemoryNetwork network)
        : store_(std::move(store)), network_(std::move(network)) {}

    bool lock() override {
        // The switches come from the handle's copy, so a change made in the store after the handle
        // was opened does not reach it.
        if (network_.failures.lock)
            return fail("the store is set to refuse its lock");
        std::lock_guard guard(store_->mutex_);
        if (store_->lockOwner_ != 0)
            return fail("another handle holds the lock");
        store_->lockOwner_ = id_;
        return true;
    }

    bool unlock() override {
        std::lock_guard guard(store_->mutex_);
        // Only the owner can release the lock. A refusal returns false without recording a reason.
        if (store_->lockOwner_ != id_)
            return false;
        store_->lockOwner_ = 0;
        return true;
    }

    NetworkSet* currentSet() override {
        if (!network_.hasCurrentSet)
            return nullptr;
        // Built on first use and then kept, so repeated calls return the same set and service
        // pointers taken from it stay good.
        if (!set_)
            set_.emplace(network_, failure_);
        return &*set_;
    }

    bool commitChanges() override {
        if (network_.failures.commit)
            return fail("the store is set to refuse commits");
        std::lock_guard guard(store_->mutex_);
        if (auto saved = store_->save(network_); !saved)
            return fail(saved.error());
        // Counted only once the save has succeeded.
        ++store_->commits_;
        return true;
    }

    // Moves no data, as the commit has already stored it; the count is all a test can see of it.
    bool applyChanges() override {
        if (network_.failures.apply)
            return fail("the store is set to refuse applying");
        std::lock_guard guard(store_->mutex_);
        ++store_->applies_;
        return true;
    }

    // The last reason recorded; a later success does not clear it.
    std::string failureReason() const override { return failure_; }

  private:
    bool fail(std::string reason) {
        failure_ = std::move(reason);
        return false;
    }

    std::shared_ptr<MemoryStore> store_;
    std::string failure_;
    MemoryNetwork network_;
    // Refers to `network_` and `failure_`, so it is declared after them and destroyed before them.
    std::optional<MemorySet> set_;
    unsigned long id_ = nextHandleID++;
};

std::shared_ptr<MemoryStore> MemoryStore::create(MemoryNetwork network) {
    std::shared_ptr<MemoryStore> store(new MemoryStore());
    store->network_ = std::move(network);
    return store;
}

// Does not touch the file. It is read again at every load, so changes made to it in between are
// seen.
std::shared_ptr<MemoryStore> MemoryStore::persisted(std::filesystem::path file) {
    std::shared_ptr<MemoryStore> store(new MemoryStore());
    store->file_ = std::move(file);
    return store;
}

// Callers already hold `mutex_`. A file not there yet gives a default network; one that cannot be
// read or understood gives null.
std::optional<MemoryNetwork> MemoryStore::load() const {
    if (!file_)
        return network_;
    if (!platform::fs::itemExists(*file_))
        return MemoryNetwork{};
    auto text = platform::fs::readFile(*file_);
    if (!text)
        return std::nullopt;
    // The `false` turns parse exceptions off; bad text gives a discarded value instead.
    auto document = json::parse(*text, nullptr, false);
    if (document.is_discarded())
        return std::nullopt;
    return memoryNetworkFromJSON(document);
}

// Needs `mutex_` held by the caller, like `load()`.
std::expected<void, std::string> MemoryStore::save(const MemoryNetwork& network) {
    // Without a file the network is copied as it is, so text that is not valid UTF-8 is kept here
    // but refused below, where `dump` throws on it.
    if (!file_) {
        network_ = network;
        return {};
    }
    std::string text;
    try {
        text = toJSON(network).dump(2);
    } catch (const json::exception&) {
        return std::unexpected(std::string("the network holds text that is not valid UTF-8"));
    }
    return platform::fs::writeAtomically(*file_, text + "\n", 0644);
}

std::optional<MemoryNetwork> MemoryStore::network() const {
    std::lock_guard guard(mutex_);
    return load();
}

// Ignores the lock owner and leaves the commit count alone, so a test can change the network
// behind an open handle.
bool MemoryStore::setNetwork(const MemoryNetwork& network) {
    std::lock_guard guard(mutex_);
    return save(network).has_value();
}

PreferencesFactory MemoryStore::factory() {
    // The factory shares ownership of the store, so it and its handles keep working after the
    // creator lets go. It returns null when the network cannot be loaded or is set to refuse
    // handles.
    return [store = shared_from_this()]() -> std::unique_ptr<NetworkPreferences> {
        std::optional<MemoryNetwork> network;
        {
            std::lock_guard guard(store->mutex_);
            network = store->load();
        }
        if (!network || network->failures.createHandle)
            return nullptr;
        return std::make_unique<MemoryPreferences>(store, std::move(*network));
    };
}

bool MemoryStore::isLocked() const {
    std::lock_guard guard(mutex_);
    return lockOwner_ != 0;
}

int MemoryStore::commitCount() const {
    std::lock_guard guard(mutex_);
    return commits_;
}

int MemoryStore::applyCount() const {
    std::lock_guard guard(mutex_);
    return applies_;
}

} // namespace vonelo::helper
