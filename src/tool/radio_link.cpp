/* The account's radio: a serial device, a TCP address or a Bluetooth LE one. */
#include "tool/radio_link.h"

#include <glib.h>

#include <algorithm>

namespace meshcore {
namespace tool {
namespace {

bool all_digits(const std::string &text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isdigit(c); });
}

/* AA:BB:CC:DD:EE:FF, the form Bluetooth addresses take on Linux. */
bool is_ble_address(const std::string &text) {
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i % 3 == 2 ? text[i] != ':' : !g_ascii_isxdigit(text[i]))
            return false;
    return true;
}

/* HOST:PORT, the host a name or an IPv4 address, or [v6]:PORT. */
bool read_tcp(const std::string &text, RadioLink *link) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || !all_digits(text.substr(colon + 1)))
        return false;
    int port = std::stoi(text.substr(colon + 1));
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (port < 1 || port > 65535 || host.empty() || host.find('/') != std::string::npos ||
        host[0] == '-')
        return false;
    link->kind = RadioLink::Kind::Tcp;
    link->host = host;
    link->port = port;
    return true;
}

} // namespace

RadioLink radio_link_of(const std::string &setting) {
    RadioLink link;
    std::string text = setting;
    if (g_str_has_prefix(text.c_str(), "tcp://"))
        text = text.substr(6);
    else if (g_str_has_prefix(text.c_str(), "tcp:"))
        text = text.substr(4);
    else if (g_str_has_prefix(text.c_str(), "ble:") && text.size() > 4 && text[4] != '-') {
        link.kind = RadioLink::Kind::Ble;
        link.address = text.substr(4);
        return link;
    }
    if (is_ble_address(text)) {
        link.kind = RadioLink::Kind::Ble;
        link.address = text;
        return link;
    }
    if (text[0] != '/' && read_tcp(text, &link))
        return link;
    link.device = setting;
    return link;
}

std::vector<std::string> radio_link_options(const RadioLink &link, int baudrate) {
    switch (link.kind) {
    case RadioLink::Kind::Tcp:
        return {"-t", link.host, "-p", std::to_string(link.port)};
    case RadioLink::Kind::Ble:
        /* The baud rate means nothing here; it keeps every prefix the same
         * length. */
        return {"-a", link.address, "-b", std::to_string(baudrate)};
    case RadioLink::Kind::Serial:
        break;
    }
    return {"-s", link.device, "-b", std::to_string(baudrate)};
}

std::string radio_link_text(const RadioLink &link) {
    switch (link.kind) {
    case RadioLink::Kind::Tcp:
        return "the radio at " + link.host + ":" + std::to_string(link.port);
    case RadioLink::Kind::Ble:
        return "the Bluetooth radio " + link.address;
    case RadioLink::Kind::Serial:
        break;
    }
    return link.device;
}

std::vector<std::string> serial_devices() {
    std::vector<std::string> found;
    const char *by_id = "/dev/serial/by-id";
    if (GDir *dir = g_dir_open(by_id, 0, nullptr)) {
        while (const char *name = g_dir_read_name(dir))
            found.push_back(std::string(by_id) + "/" + name);
        g_dir_close(dir);
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace tool
} // namespace meshcore
