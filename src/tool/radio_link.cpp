/* The account's radio: a serial device, a TCP address or a Bluetooth LE one. */
#include "tool/radio_link.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace {

/* Bytes the radio has not acknowledged after this many retransmissions
 * (each waits twice as long as the one before: over 6 s from the first on
 * a LAN) mean a radio that is gone without a word (switched off, out of the
 * network).  A radio that is there acknowledges within milliseconds. */
constexpr unsigned kRetransmissionsOfALostLink = 6;
constexpr unsigned kTcpEstablished = 0x01;

/* The socket inodes a process holds ("socket:[N]" links in /proc/PID/fd). */
void add_socket_inodes(int pid, std::vector<unsigned long> *inodes) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    GDir *dir = g_dir_open(folder.c_str(), 0, nullptr);
    if (!dir)
        return;
    while (const char *name = g_dir_read_name(dir)) {
        char target[64];
        std::string link = folder + "/" + name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            inodes->push_back(inode);
    }
    g_dir_close(dir);
}

/* The tool and what it started (a wrapper script's interpreter). */
void add_process_tree_inodes(int pid, int depth, std::vector<unsigned long> *inodes) {
    add_socket_inodes(pid, inodes);
    if (depth == 0)
        return;
    std::string children_file =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    gchar *children = nullptr;
    if (!g_file_get_contents(children_file.c_str(), &children, nullptr, nullptr))
        return;
    gchar **pids = g_strsplit(children, " ", -1);
    for (gchar **child = pids; *child; ++child)
        if (**child)
            add_process_tree_inodes(int(g_ascii_strtoll(*child, nullptr, 10)), depth - 1, inodes);
    g_strfreev(pids);
    g_free(children);
}

/* An address as /proc/net/tcp prints it: 8 hex digits a 32-bit word, each
 * word the bytes in network order read as a native integer. */
bool parse_table_address(const char *hex, unsigned words[4], int *family) {
    std::size_t length = std::strlen(hex);
    if (length != 8 && length != 32)
        return false;
    *family = length == 8 ? AF_INET : AF_INET6;
    for (std::size_t i = 0; i < length / 8; ++i) {
        char word[9];
        std::memcpy(word, hex + 8 * i, 8);
        word[8] = '\0';
        words[i] = unsigned(std::strtoul(word, nullptr, 16));
    }
    return true;
}

/* The one socket of `key`, asked of the kernel by its addresses (an exact
 * sock_diag request).  A socket that is gone, or another one on the same
 * addresses, is Unseen, as a scan of the tables would find it. */
TcpLinkState look_up_socket(TcpLinkKey *key) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        key->lookup_refused = true;
        return TcpLinkState::Unseen;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(key->family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(static_cast<uint16_t>(key->local_port));
    message.request.id.idiag_dport = htons(static_cast<uint16_t>(key->remote_port));
    std::memcpy(message.request.id.idiag_src, key->local_addr, sizeof key->local_addr);
    std::memcpy(message.request.id.idiag_dst, key->remote_addr, sizeof key->remote_addr);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    TcpLinkState found = TcpLinkState::Unseen;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != ssize_t(sizeof message)) {
        key->lookup_refused = true;
        close(fd);
        return found;
    }
    alignas(nlmsghdr) char answer[8192];
    ssize_t got;
    do
        got = recv(fd, answer, sizeof answer, 0);
    while (got < 0 && errno == EINTR);
    close(fd);
    auto *reply = reinterpret_cast<nlmsghdr *>(answer);
    if (got < ssize_t(sizeof(nlmsghdr)) || !NLMSG_OK(reply, std::size_t(got))) {
        key->lookup_refused = true;
        return found;
    }
    if (reply->nlmsg_type == NLMSG_ERROR) {
        auto *error = static_cast<nlmsgerr *>(NLMSG_DATA(reply));
        /* ENOENT: no such socket.  Anything else: no lookups here. */
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || error->error != -ENOENT)
            key->lookup_refused = true;
        return found;
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        key->lookup_refused = true;
        return found;
    }
    auto *socket_state = static_cast<inet_diag_msg *>(NLMSG_DATA(reply));
    if (socket_state->idiag_inode != key->inode)
        return found;
    /* Timer 1: retransmitting, and idiag_retrans counts the tries, as the
     * table's column does. */
    bool unacknowledged = socket_state->idiag_timer == 1 &&
                          socket_state->idiag_retrans >= kRetransmissionsOfALostLink;
    return socket_state->idiag_state != TCP_ESTABLISHED || unacknowledged ? TcpLinkState::Down
                                                                         : TcpLinkState::Up;
}

} // namespace

TcpLinkState tcp_table_line_state(const char *line, int port,
                                  const std::vector<unsigned long> &inodes, TcpLinkKey *key) {
    /* "  0: 0100007F:B427 0100007F:1F90 01 00000000:00000000 00:00000000
     *  00000000  1000  0 123456 ..." */
    char local_hex[33], remote_hex[33];
    unsigned local_port = 0, remote_port = 0, state = 0, retransmits = 0;
    unsigned long inode = 0;
    if (std::sscanf(line,
                    " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %x %*u %*u %lu",
                    local_hex, &local_port, remote_hex, &remote_port, &state, &retransmits,
                    &inode) != 7)
        return TcpLinkState::Unseen;
    if (int(remote_port) != port || std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
        return TcpLinkState::Unseen;
    if (state != kTcpEstablished || retransmits >= kRetransmissionsOfALostLink)
        return TcpLinkState::Down;
    if (key) {
        TcpLinkKey found;
        int remote_family = 0;
        if (parse_table_address(local_hex, found.local_addr, &found.family) &&
            parse_table_address(remote_hex, found.remote_addr, &remote_family) &&
            remote_family == found.family) {
            found.known = true;
            found.local_port = local_port;
            found.remote_port = remote_port;
            found.inode = inode;
            found.lookup_refused = key->lookup_refused;
            *key = found;
        }
    }
    return TcpLinkState::Up;
}

namespace {
/* Every socket of the tool's connected to `port`, from the tables. */
TcpLinkState scan_tables(int pid, int port, TcpLinkKey *key) {
    std::vector<unsigned long> inodes;
    add_process_tree_inodes(pid, 2, &inodes);
    if (inodes.empty())
        return TcpLinkState::Unseen;
    TcpLinkState found = TcpLinkState::Unseen;
    for (const char *table : {"tcp", "tcp6"}) {
        std::string path = "/proc/" + std::to_string(pid) + "/net/" + table;
        gchar *text = nullptr;
        if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
            continue;
        gchar **lines = g_strsplit(text, "\n", -1);
        for (gchar **line = lines; *line; ++line) {
            TcpLinkState state = tcp_table_line_state(*line, port, inodes, key);
            if (state == TcpLinkState::Up)
                found = TcpLinkState::Up;
            else if (state == TcpLinkState::Down && found == TcpLinkState::Unseen)
                found = TcpLinkState::Down;
        }
        g_strfreev(lines);
        g_free(text);
    }
    return found;
}
} // namespace

TcpLinkState tcp_link_state(int pid, int port, TcpLinkKey *key) {
    if (key && key->known && !key->lookup_refused) {
        TcpLinkState state = look_up_socket(key);
        if (!key->lookup_refused)
            return state;
    }
    return scan_tables(pid, port, key);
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
