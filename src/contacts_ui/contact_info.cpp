/* What is known of a contact, for Get Info, tooltips and /whois.
 *
 * Every value here is plain text: the advertised name is whatever its
 * owner typed, so whoever shows it as markup escapes it first. */
#include "contacts_ui/contacts_ui.h"

#include <core.h>
#include <debug.h>
#include <notify.h>
#include <util.h>

#include <algorithm>
#include <cmath>

namespace {

using meshcore::GCharPtr;
using meshcore::MessagingState;
using meshcore::contacts_ui::Fact;
using meshcore::messaging::Contact;

std::string type_name(gint64 type) {
    switch (type) {
    case 1:
        return "person";
    case 2:
        return "repeater";
    case 3:
        return "room server";
    case 4:
        return "sensor";
    default:
        return "type " + std::to_string(type);
    }
}

std::string last_heard_text(time_t heard, time_t now) {
    if (heard <= 0)
        return "never";
    struct tm local;
    localtime_r(&heard, &local);
    std::string text = purple_date_format_long(&local);
    time_t age = now - heard;
    if (age >= 60) {
        GCharPtr ago(purple_str_seconds_to_string(guint(age)));
        text += std::string(" (") + ago.get() + " ago)";
    }
    return text;
}

/* Degrees with a dot whatever the user's locale: the text is also a URL's. */
std::string degrees(double value) {
    char text[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_formatd(text, sizeof text, "%.5f", value);
}

std::string position_of(const Contact &contact) {
    return degrees(contact.latitude) + ", " + degrees(contact.longitude);
}

/* A map at the position, on a map site everybody can open. */
std::string map_link(const Contact &contact) {
    std::string lat = degrees(contact.latitude), lon = degrees(contact.longitude);
    return "https://www.openstreetmap.org/?mlat=" + lat + "&mlon=" + lon + "#map=14/" + lat +
           "/" + lon;
}

/* Great-circle distance in kilometres (haversine, mean Earth radius). */
double distance_km(double lat1, double lon1, double lat2, double lon2) {
    const double rad = G_PI / 180.0;
    double dlat = (lat2 - lat1) * rad, dlon = (lon2 - lon1) * rad;
    double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * 6371.0 * std::asin(std::sqrt(std::min(1.0, a)));
}

std::string distance_text(double km) {
    char number[G_ASCII_DTOSTR_BUF_SIZE];
    if (km < 1.0)
        return std::string(g_ascii_formatd(number, sizeof number, "%.0f", km * 1000)) +
               " m from this radio";
    return std::string(g_ascii_formatd(number, sizeof number, km < 100 ? "%.1f" : "%.0f", km)) +
           " km from this radio";
}

std::string snr_text(double snr) {
    char text[32];
    g_snprintf(text, sizeof text, "%.1f dB", snr);
    return text;
}

} // namespace

namespace meshcore {
namespace contacts_ui {

std::vector<Fact> contact_facts(const MessagingState &state, const Contact &contact, time_t now) {
    time_t heard = messaging::last_heard(state, contact, now);
    std::vector<Fact> facts = {
        {"Name", contact.name.empty() ? "(none advertised)" : contact.name},
        {"Key", contact.key},
        {"Type", type_name(contact.type)},
        {"Status", messaging::status_id(messaging::presence_at(heard, now))},
        {"Route", route_text(state, contact)},
        {"Last heard", last_heard_text(heard, now)},
    };
    if (contact.has_position()) {
        facts.emplace_back("Position", position_of(contact));
        facts.emplace_back("Map", map_link(contact));
        if (state.own_latitude != 0.0 || state.own_longitude != 0.0)
            facts.emplace_back("Distance",
                               distance_text(distance_km(state.own_latitude, state.own_longitude,
                                                         contact.latitude, contact.longitude)));
    }
    auto message = state.heard.find(contact.prefix);
    if (message != state.heard.end() && message->second.has_snr)
        facts.emplace_back("Last message SNR", snr_text(message->second.snr));
    return facts;
}

std::vector<Fact> tooltip_facts(const MessagingState &state, const Contact &contact, time_t now) {
    return {{"Last heard", last_heard_text(messaging::last_heard(state, contact, now), now)},
            {"Route", route_text(state, contact)}};
}

std::vector<std::string> route_hops(const Contact &contact) {
    std::vector<std::string> hops;
    size_t count = contact.out_path_len > 0 ? size_t(contact.out_path_len) : 0;
    const std::string &path = contact.out_path;
    if (count == 0 || path.empty() || path.size() % count != 0 || (path.size() / count) % 2 != 0)
        return hops;
    size_t width = path.size() / count;
    for (size_t at = 0; at < path.size(); at += width)
        hops.push_back(path.substr(at, width));
    return hops;
}

std::string hop_name(const MessagingState &state, const std::string &hash) {
    std::vector<const Contact *> all = state.contacts.all_starting_with(hash);
    /* Only repeaters (and rooms that repeat) pass messages on: a person's
     * radio sharing the byte is not the hop. */
    std::vector<const Contact *> repeating;
    for (const Contact *contact : all)
        if (contact->type == messaging::kRepeaterNode || contact->type == messaging::kRoomServer)
            repeating.push_back(contact);
    const std::vector<const Contact *> &named = repeating;
    if (named.empty())
        return hash;
    auto name_of = [](const Contact *c) { return c->name.empty() ? c->prefix : c->name; };
    if (named.size() == 1)
        return hash + " (" + name_of(named[0]) + ")";
    std::string names;
    for (const Contact *contact : named)
        names += (names.empty() ? "" : " or ") + name_of(contact);
    return hash + " (ambiguous: " + names + ")";
}

std::string route_text(const MessagingState &state, const Contact &contact) {
    if (contact.out_path_len < 0)
        return "flood (no route known)";
    if (contact.out_path_len == 0)
        return "direct";
    std::string route = std::to_string(contact.out_path_len) +
                        (contact.out_path_len == 1 ? " hop" : " hops");
    std::vector<std::string> hops = route_hops(contact);
    if (hops.empty())
        return contact.out_path.empty() ? route : route + " via " + contact.out_path;
    std::string list;
    for (const std::string &hop : hops)
        list += (list.empty() ? "" : ", ") + hop_name(state, hop);
    return route + " via " + list;
}

meshcore::Connection *online_connection_of(PurpleConnection *gc) {
    if (!gc || !PURPLE_CONNECTION_IS_CONNECTED(gc))
        return nullptr;
    return static_cast<meshcore::Connection *>(purple_connection_get_protocol_data(gc));
}

} // namespace contacts_ui
} // namespace meshcore

namespace {

/* The contact `who` names: a buddy's key prefix, or a name one person has. */
const Contact *contact_named(const MessagingState &state, const char *who) {
    if (!who)
        return nullptr;
    meshcore::messaging::Resolution found = state.contacts.resolve_node(who);
    if (found.kind != meshcore::messaging::Resolution::Kind::Key)
        return nullptr;
    return state.contacts.by_prefix(found.prefix);
}

void add_facts(PurpleNotifyUserInfo *info, const std::vector<Fact> &facts) {
    for (const Fact &fact : facts) {
        if (fact.first == "Map") {
            /* Made of digits, dots and signs only: a link as it stands. */
            GCharPtr escaped(g_markup_escape_text(fact.second.c_str(), -1));
            GCharPtr link(g_strdup_printf("<a href=\"%s\">%s</a>", escaped.get(), escaped.get()));
            purple_notify_user_info_add_pair(info, fact.first.c_str(), link.get());
            continue;
        }
        purple_notify_user_info_add_pair_plaintext(info, fact.first.c_str(), fact.second.c_str());
    }
}

/* Finch and Pidgin title an info window "Info for WHO" once, when they
 * open it, and open a "Retrieving..." one under the buddy's name (its key
 * prefix) before they ask; an answer under that name only fills that
 * window in.  So there the answer goes under the name the buddy list
 * shows, with the key prefix after it: the placeholder is closed first.
 * Pidgin fills an open window of that title in again (one window however
 * often it is asked); Finch's is closed and opened again.  Each window has
 * its records with libpurple (the placeholder's and the one an update
 * adds): all are closed, the window (a GObject in both) kept alive until
 * then. */
enum class InfoHost { Finch, Pidgin, Other };

InfoHost info_host() {
    const char *ui = purple_core_get_ui();
    if (ui && g_str_equal(ui, "gnt-purple"))
        return InfoHost::Finch;
    if (ui && g_str_equal(ui, "gtk-gaim"))
        return InfoHost::Pidgin;
    return InfoHost::Other;
}

void close_info_window(PurpleConnection *gc, const char *who, PurpleNotifyUserInfo *info) {
    void *window = purple_notify_userinfo(gc, who, info, nullptr, nullptr);
    if (!window)
        return;
    g_object_ref(window);
    purple_notify_close(PURPLE_NOTIFY_USERINFO, window);
    purple_notify_close(PURPLE_NOTIFY_USERINFO, window);
    g_object_unref(window);
}

/* What the answer about `who` (a key prefix or a typed name) is shown
 * under: `who`, or in Finch and Pidgin the buddy's shown name with its key
 * prefix. */
std::string info_title(PurpleConnection *gc, const Contact &contact, const char *who) {
    if (info_host() == InfoHost::Other)
        return who;
    PurpleBuddy *buddy = purple_find_buddy(purple_connection_get_account(gc),
                                           contact.prefix.c_str());
    const char *shown = buddy ? purple_buddy_get_server_alias(buddy) : nullptr;
    if (!shown || !*shown || contact.prefix == shown)
        return who;
    return std::string(shown) + " (" + contact.prefix + ")";
}

/* `info` about what was asked as `who`, shown under `title` (a node's
 * status, answered later, is asked under the title itself). */
void show_userinfo(PurpleConnection *gc, const std::string &who, const std::string &title,
                   PurpleNotifyUserInfo *info) {
    InfoHost host = info_host();
    if (title != who)
        close_info_window(gc, who.c_str(), info);
    if (host == InfoHost::Finch)
        close_info_window(gc, title.c_str(), info);
    purple_notify_userinfo(gc, title.c_str(), info, nullptr, nullptr);
}

/* A repeater's or sensor's window shows its status, telemetry and (a
 * repeater's) neighbours once it has answered: the window is filled again
 * (hosts update the open one of the same `who`). */
void ask_status_for_info(meshcore::Connection *conn, const Contact &contact, const char *who) {
    std::string key = contact.prefix;
    std::string asked = who;
    meshcore::contacts_ui::ask_node_reports(
        conn, contact, [conn, key, asked](const std::vector<Fact> &status) {
            const MessagingState &state = meshcore::messaging::state_of(conn);
            const Contact *now = state.contacts.by_prefix(key);
            if (!now)
                return;
            PurpleNotifyUserInfo *info = purple_notify_user_info_new();
            add_facts(info, meshcore::contacts_ui::contact_facts(state, *now, time(nullptr)));
            purple_notify_user_info_add_section_break(info);
            add_facts(info, status);
            show_userinfo(conn->gc(), asked, info_title(conn->gc(), *now, asked.c_str()), info);
            purple_notify_user_info_destroy(info);
        });
}

void show_info(PurpleConnection *gc, const char *who) {
    if (!who)
        return;
    PurpleNotifyUserInfo *info = purple_notify_user_info_new();
    meshcore::Connection *conn = meshcore::contacts_ui::online_connection_of(gc);
    const Contact *contact =
        conn ? contact_named(meshcore::messaging::state_of(conn), who) : nullptr;
    std::string title = contact ? info_title(gc, *contact, who) : std::string(who);
    if (contact) {
        add_facts(info, meshcore::contacts_ui::contact_facts(meshcore::messaging::state_of(conn),
                                                             *contact, time(nullptr)));
        if (!contact->is_person() && contact->type != meshcore::messaging::kRoomServer)
            ask_status_for_info(conn, *contact, title.c_str());
    } else {
        /* An answer all the same: the host's window waits for one. */
        purple_notify_user_info_add_pair_plaintext(info, "Key", who);
        purple_notify_user_info_add_pair_plaintext(info, "Status",
                                                   "not in the radio's contact list");
    }
    show_userinfo(gc, who, title, info);
    purple_notify_user_info_destroy(info);
}

void add_tooltip(PurpleBuddy *buddy, PurpleNotifyUserInfo *info) {
    PurpleAccount *account = purple_buddy_get_account(buddy);
    meshcore::Connection *conn =
        meshcore::contacts_ui::online_connection_of(purple_account_get_connection(account));
    if (!conn)
        return;
    const MessagingState &state = meshcore::messaging::state_of(conn);
    const Contact *contact = state.contacts.by_prefix(purple_buddy_get_name(buddy));
    if (contact)
        add_facts(info, meshcore::contacts_ui::tooltip_facts(state, *contact, time(nullptr)));
}

/* Short, for the one line a buddy list has: "Heard 2 hours, 5 minutes ago". */
char *status_line(PurpleBuddy *buddy) {
    PurpleAccount *account = purple_buddy_get_account(buddy);
    meshcore::Connection *conn =
        meshcore::contacts_ui::online_connection_of(purple_account_get_connection(account));
    if (!conn)
        return nullptr;
    const MessagingState &state = meshcore::messaging::state_of(conn);
    const Contact *contact = state.contacts.by_prefix(purple_buddy_get_name(buddy));
    if (!contact)
        return nullptr;
    time_t now = time(nullptr);
    time_t heard = meshcore::messaging::last_heard(state, *contact, now);
    if (heard <= 0)
        return g_strdup("Never heard");
    if (now - heard < 60)
        return g_strdup("Heard just now");
    GCharPtr ago(purple_str_seconds_to_string(guint(now - heard)));
    GCharPtr line(g_strdup_printf("Heard %s ago", ago.get()));
    return g_markup_escape_text(line.get(), -1);
}

} // namespace

extern "C" {

char *meshcore_status_text(PurpleBuddy *buddy) noexcept {
    try {
        return status_line(buddy);
    } catch (...) {
        return nullptr;
    }
}

void meshcore_get_info(PurpleConnection *gc, const char *who) noexcept {
    try {
        show_info(gc, who);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not show the contact's info\n");
    }
}

void meshcore_tooltip_text(PurpleBuddy *buddy, PurpleNotifyUserInfo *info, gboolean) noexcept {
    try {
        add_tooltip(buddy, info);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not fill the contact's tooltip\n");
    }
}

} // extern "C"
