/* How the account reaches its radio: the one "Radio" setting names a
 * serial device (a path, as it always did), a radio with a WiFi link by
 * HOST:PORT (or tcp:HOST:PORT), or a Bluetooth LE radio by its address
 * (ble:ADDRESS, or the bare six-byte address).  The tool takes them as
 * `-s DEV -b BAUD`, `-t HOST -p PORT` and `-a ADDRESS`. */
#ifndef MESHCORE_TOOL_RADIO_LINK_H
#define MESHCORE_TOOL_RADIO_LINK_H

#include <string>
#include <vector>

namespace meshcore {
namespace tool {

struct RadioLink {
    enum class Kind { Serial, Tcp, Ble };
    Kind kind = Kind::Serial;
    std::string device;  /* Serial: the path */
    std::string host;    /* Tcp */
    int port = 0;        /* Tcp: 1 to 65535 */
    std::string address; /* Ble: as the tool's -a takes it */
};

/* The link the setting names; a setting that is none of the network forms
 * is a serial device's path, as settings were before. */
RadioLink radio_link_of(const std::string &setting);
/* The four words after "-j" that tell the tool where the radio is. */
std::vector<std::string> radio_link_options(const RadioLink &link, int baudrate);
/* How users read it in errors: "/dev/ttyUSB0", "the radio at 10.0.0.5:5000",
 * "the Bluetooth radio AA:BB:...". */
std::string radio_link_text(const RadioLink &link);
/* The serial devices the system has (/dev/serial/by-id, else the usual
 * USB and ACM nodes), for the setting's hint. */
std::vector<std::string> serial_devices();

} // namespace tool
} // namespace meshcore

#endif
