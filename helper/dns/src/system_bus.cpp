/*
 * Opens the system bus and asks it whether a name has an owner, turning sd-bus's negative errno
 * returns into `std::expected` errors with readable text. The query borrows the raw pointer of a
 * `Bus` the caller has opened and keeps alive.
 */
#include "system_bus.hpp"

#include <cstring>

namespace vonelo::helper::bus {

std::string BusError::describe(int r) const {
    if (error_.message && *error_.message)
        return error_.message;
    if (error_.name)
        return error_.name;
    // Takes errno with either sign: -2 and 2 give the same text.
    return std::strerror(r < 0 ? -r : r);
}

std::expected<Bus, std::string> openSystemBus() {
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_system(&bus); r < 0)
        return std::unexpected(std::string("cannot reach the system bus: ") + std::strerror(-r));
    return Bus(bus);
}

std::expected<bool, std::string> hasOwner(sd_bus* bus, const char* name) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", error.get(), &raw, "s", name);
    // Owns the reply before the error check, so every return path releases it.
    Message reply(raw);
    if (r < 0)
        return std::unexpected("cannot ask the system bus who owns " + std::string(name) + ": " +
                               error.describe(r));
    // sd-bus writes a 'b' value through an `int*`, so a `bool` would be too small.
    int owned = 0;
    if (sd_bus_message_read_basic(reply.get(), 'b', &owned) < 0)
        return std::unexpected(std::string("the system bus gave a malformed answer"));
    return owned != 0;
}

} // namespace vonelo::helper::bus
