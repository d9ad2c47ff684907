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
/* The connection a look found up, so that the next looks ask the kernel
 * for that one socket: reading /proc/PID/net/tcp walks every bucket of the
 * kernel's connection table (milliseconds of CPU on a large machine, for
 * any number of connections), where a sock_diag request names the
 * connection and is a hash lookup. */
struct TcpLinkKey {
    bool known = false;
    int family = 0;           /* AF_INET or AF_INET6: the table it was in */
    unsigned local_addr[4] {};  /* as the table prints them: network order */
    unsigned remote_addr[4] {};
    unsigned local_port = 0, remote_port = 0; /* host order */
    unsigned long inode = 0;
    /* The kernel refused the request (no sock_diag): scan the tables. */
    bool lookup_refused = false;
};
/* The state of the tool's connection to `port`; with `key`, the socket a
 * scan found up is remembered there and looked up alone from then on. */
TcpLinkState tcp_link_state(int pid, int port, TcpLinkKey *key = nullptr);
/* One line of /proc/net/tcp or tcp6: the state of that socket when it is
 * connected to `port` and is one of `inodes`; Unseen otherwise.  With
 * `key`, an Up socket's addresses and inode are written there. */
TcpLinkState tcp_table_line_state(const char *line, int port,
                                  const std::vector<unsigned long> &inodes,
                                  TcpLinkKey *key = nullptr);

/* The serial devices the system has (/dev/serial/by-id, else the usual
 * USB and ACM nodes), for the setting's hint. */
std::vector<std::string> serial_devices();

} // namespace tool
} // namespace meshcore

#endif
