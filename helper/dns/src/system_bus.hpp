#pragma once

// What the D-Bus backends (systemd-resolved, NetworkManager) and the cache flush share:
// owning handles for sd-bus objects, its errors in words, and the questions every one of
// them asks the bus first.

#include <expected>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

namespace vonelo::helper::bus {

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
  public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get() { return &error_; }
    // The bus's words for the failure of a call that returned `r`: its message, else
    // the error's name, else errno's text.
    std::string describe(int r) const;
    bool is(const char* name) const { return sd_bus_error_has_name(&error_, name) > 0; }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// The system bus (the one DBUS_SYSTEM_BUS_ADDRESS names, else the standard socket).
std::expected<Bus, std::string> openSystemBus();

// Whether a daemon holds `name` on the bus; why not known when the bus would not say.
std::expected<bool, std::string> hasOwner(sd_bus* bus, const char* name);

} // namespace vonelo::helper::bus
