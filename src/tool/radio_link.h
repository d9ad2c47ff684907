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
/* How the tool's connection to a radio over TCP stands, as the kernel
 * shows it: the tool never says (it sees the radio close the connection,
 * or its bytes go unacknowledged, and goes on waiting 15 s a command), and
 * a probe of our own would take the radio's one client slot from it.  So
 * the tool process's own sockets are looked at: those connected to the
 * radio's port, in /proc. */
enum class TcpLinkState {
    Unseen, /* no such socket (not connected yet, or no /proc to look in) */
    Up,     /* connected, and what was sent is being acknowledged */
    Down,   /* closed by the radio, or its bytes unacknowledged for long */
};
TcpLinkState tcp_link_state(int pid, int port);
/* One line of /proc/net/tcp or tcp6: the state of that socket when it is
 * connected to `port` and is one of `inodes`; Unseen otherwise. */
TcpLinkState tcp_table_line_state(const char *line, int port,
                                  const std::vector<unsigned long> &inodes);

/* The serial devices the system has (/dev/serial/by-id, else the usual
 * USB and ACM nodes), for the setting's hint. */
std::vector<std::string> serial_devices();

} // namespace tool
} // namespace meshcore

#endif
