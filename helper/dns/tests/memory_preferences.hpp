#pragma once

// Network preferences kept in memory: the store for tests that must never touch the
// machine's DNS, with switches that make a step fail. A store lives in memory only, or in
// a JSON file that every new handle reads and every commit writes, so a process killed in
// the middle of an edit leaves exactly the last committed state for the next process.
// Only tests link it: the helper itself knows no backend by this name.

#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/helper/network_preferences.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vonelo::helper {

struct MemoryService {
    std::optional<std::string> id;
    std::optional<std::string> name;
    bool enabled = true;
    std::optional<std::string> interfaceName;
    // Nothing: no DNS protocol. JSON null: a protocol without configuration.
    // Otherwise the protocol's configuration dictionary.
    std::optional<nlohmann::json> dns;

    bool operator==(const MemoryService&) const = default;
};

// Switches that make one step of every later edit fail.
struct MemoryFailures {
    bool createHandle = false;
    bool lock = false;
    bool listServices = false;
    bool addProtocol = false;
    bool commit = false;
    bool apply = false;

    bool operator==(const MemoryFailures&) const = default;
};

struct MemoryNetwork {
    bool hasCurrentSet = true;
    std::vector<MemoryService> services;
    MemoryFailures failures;

    bool operator==(const MemoryNetwork&) const = default;
};

// File form of a network (also what a persisted store holds).
nlohmann::json toJSON(const MemoryNetwork& network);
std::optional<MemoryNetwork> memoryNetworkFromJSON(const nlohmann::json& json);

class MemoryStore : public std::enable_shared_from_this<MemoryStore> {
  public:
    // A store in memory only.
    static std::shared_ptr<MemoryStore> create(MemoryNetwork network = {});
    // A store persisted in `file`; a missing file is an empty network with a current set.
    static std::shared_ptr<MemoryStore> persisted(std::filesystem::path file);

    // The committed network; nothing when a persisted store's file cannot be read.
    std::optional<MemoryNetwork> network() const;
    // Replaces the committed network (for a persisted store: writes the file).
    bool setNetwork(const MemoryNetwork& network);

    // Handles that edit this store.
    PreferencesFactory factory();

    bool isLocked() const;
    int commitCount() const;
    int applyCount() const;

  private:
    friend class MemoryPreferences;
    MemoryStore() = default;

    std::optional<MemoryNetwork> load() const;
    // Why not when it cannot.
    std::expected<void, std::string> save(const MemoryNetwork& network);

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> file_;
    MemoryNetwork network_;
    unsigned long lockOwner_ = 0; // id of the handle holding the lock; 0: free
    int commits_ = 0;
    int applies_ = 0;
};

} // namespace vonelo::helper
