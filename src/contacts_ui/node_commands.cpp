/* The rest of the mesh from a conversation: routes (/path, /trace,
 * /resetpath), the flood advert (/floodadv), and what a repeater or a
 * sensor answers when asked (/status, /telemetry, /neighbours), with the
 * log-in that makes it answer (/login, the password asked in a dialog).
 *
 * Every command names a contact as /whois does (a name, any node's, or a
 * key prefix) and hands the tool its 12-hex key prefix, never the name:
 * the tool's own name matching would pick whichever contact it finds
 * first.  Each word goes to the runner on its own.  The answer is written
 * into the conversation the command was typed in, found again by name
 * when it comes (the user may have closed it meanwhile). */
#include "contacts_ui/contacts_ui.h"
#include "json/json.h"

#include <cmds.h>
#include <debug.h>
#include <request.h>
#include <util.h>

#include <memory>

namespace {

using meshcore::GCharPtr;
using meshcore::MessagingState;
using meshcore::messaging::Contact;
using meshcore::messaging::Resolution;
using meshcore::tool::RunVerdict;

/* Where an answer goes. */
struct Asker {
    PurpleAccount *account;
    PurpleConversationType type;
    // Copied, because the conversation and its name may be gone by the time the answer arrives.
    std::string name;
};

Asker asker_of(PurpleConversation *conv) {
    return {purple_conversation_get_account(conv), purple_conversation_get_type(conv),
            purple_conversation_get_name(conv)};
}

// Looks the conversation up at the moment of writing and drops the text when it is closed. `plain`
// must not be escaped yet: text_to_display does that here. `error` swaps the system flag for the
// error flag; neither kind is logged.
void tell(const Asker &asker, const std::string &plain, bool error = false) {
    PurpleConversation *conv =
        purple_find_conversation_with_account(asker.type, asker.name.c_str(), asker.account);
    if (!conv)
        return;
    GCharPtr html(meshcore::messaging::text_to_display(plain.c_str()));
    meshcore::messaging::write_notice(
        conv, html.get(),
        PurpleMessageFlags((error ? PURPLE_MESSAGE_ERROR : PURPLE_MESSAGE_SYSTEM) |
                           PURPLE_MESSAGE_NO_LOG));
}

// The key prefix serves for a contact without a name, which includes the bare one answer() builds
// for a contact that has left the book.
std::string shown_name(const Contact &contact) {
    return contact.name.empty() ? contact.prefix : contact.name;
}

/* The one contact `typed` names, or why there is none. */
const Contact *named_contact(const MessagingState &state, const std::string &typed,
                             std::string *why) {
    // Either returns a contact and leaves `why` alone, or returns nullptr with `why` filled in, so
    // callers can show it without a further check. The pointer belongs to the book; code that runs
    // later keeps the prefix and looks the contact up again.
    Resolution found = state.contacts.resolve_node(typed);
    if (found.kind == Resolution::Kind::Key) {
        if (const Contact *contact = state.contacts.by_prefix(found.prefix))
            return contact;
        *why = "No contact of the radio has the key " + found.prefix;
        return nullptr;
    }
    if (found.kind == Resolution::Kind::Unknown) {
        *why = "No contact of the radio is named " + typed;
        return nullptr;
    }
    *why = "More than one contact is named " + typed + ":";
    // Lists the prefixes to choose from, as in "More than one contact is named Bob: a1b2c3d4e5f6
    // 0a1b2c3d4e5f; name one by its key prefix".
    for (const Contact *contact : found.candidates)
        *why += " " + contact->prefix;
    *why += "; name one by its key prefix";
    return nullptr;
}

/* What the tool answered, or why it gave nothing to show. */
meshcore::GObjectPtr<JsonParser> answer_of(const char *output, const RunVerdict &verdict,
                                           std::string *why) {
    // The run's own verdict is judged before its output, so text from a failed run is not parsed,
    // and the verdict's reason, where there is one, is what the user reads.
    if (!output || verdict.failure != meshcore::tool::RunFailure::None) {
        *why = verdict.reason.empty() ? "the radio tool did not answer" : verdict.reason;
        return nullptr;
    }
    meshcore::GObjectPtr<JsonParser> parser = meshcore::json::parse(output, nullptr);
    // The object belongs to the parser. That is why the parser is what gets returned: the caller
    // fetches the root from it again, knowing it is there, and must hold the parser while reading.
    JsonObject *object = meshcore::json::root_object(parser.get());
    if (!object) {
        *why = "the tool's answer was not understood";
        return nullptr;
    }
    // A run can succeed and still carry a refusal: an object with an "error" text counts as a
    // failure here, so the readers below don't see it.
    if (const char *error = meshcore::json::string_member(object, "error")) {
        *why = std::string("the tool said: ") + error;
        return nullptr;
    }
    return parser;
}

// `format` must be a single floating-point conversion, as g_ascii_formatd demands. It writes a dot
// as decimal mark whatever the locale.
std::string number(double value, const char *format) {
    char text[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_formatd(text, sizeof text, format, value);
}

// Zero and negative values are answered before the cast to guint, where -5 would turn into
// 4294967291 seconds.
std::string duration(gint64 seconds) {
    if (seconds <= 0)
        return "0 seconds";
    GCharPtr text(purple_str_seconds_to_string(guint(seconds)));
    return text.get();
}

/* ---- the answers ---- */

/* req_status: the parsed status, by meshcore_py's names. */
std::vector<meshcore::contacts_ui::Fact> status_facts(JsonObject *status) {
    using meshcore::json::coerced_integer_member;
    using meshcore::json::coerced_number_member;
    std::vector<meshcore::contacts_ui::Fact> facts;
    // A field the node did not send gets no line, instead of a 0 that would look like a
    // measurement. An answer with none of these fields gives an empty list, which the callers turn
    // into the report's `nothing` text.
    auto has = [&](const char *name) { return json_object_has_member(status, name); };
    // Divided by 1000 to give volts: 4080 is shown as "4.08 V".
    if (has("bat"))
        facts.emplace_back("Battery",
                           number(coerced_number_member(status, "bat", 0) / 1000.0, "%.2f") + " V");
    if (has("uptime"))
        facts.emplace_back("Uptime", duration(coerced_integer_member(status, "uptime", 0)));
    if (has("airtime"))
        facts.emplace_back("Air time", duration(coerced_integer_member(status, "airtime", 0)));
    if (has("tx_queue_len"))
        facts.emplace_back("Queue",
                           std::to_string(coerced_integer_member(status, "tx_queue_len", 0)) +
                               " packets waiting");
    if (has("last_snr"))
        facts.emplace_back("Last SNR",
                           number(coerced_number_member(status, "last_snr", 0), "%.2f") + " dB");
    if (has("last_rssi"))
        facts.emplace_back("Last RSSI",
                           std::to_string(coerced_integer_member(status, "last_rssi", 0)) + " dBm");
    if (has("noise_floor"))
        facts.emplace_back("Noise floor",
                           std::to_string(coerced_integer_member(status, "noise_floor", 0)) +
                               " dBm");
    // Either count is enough for the line, and the absent one reads as 0: nb_recv 12 alone gives
    // "12 received, 0 sent".
    if (has("nb_recv") || has("nb_sent"))
        facts.emplace_back("Packets",
                           std::to_string(coerced_integer_member(status, "nb_recv", 0)) +
                               " received, " +
                               std::to_string(coerced_integer_member(status, "nb_sent", 0)) +
                               " sent");
    return facts;
}

// Calls itself for objects and arrays, so nested values come out as one flat line without
// brackets. A missing value reads "?".
std::string lpp_value(JsonNode *value) {
    if (!value)
        return "?";
    if (JSON_NODE_HOLDS_VALUE(value)) {
        GType type = json_node_get_value_type(value);
        // %g drops trailing zeros: 21.50 is shown as "21.5".
        if (type == G_TYPE_DOUBLE)
            return number(json_node_get_double(value), "%g");
        if (type == G_TYPE_INT64)
            return std::to_string(json_node_get_int(value));
        // Text out of the answer passes through printable_name before it is shown, as do the
        // member names below.
        if (type == G_TYPE_STRING)
            return meshcore::messaging::printable_name(json_node_get_string(value));
        // Reached by scalars of another type, such as a JSON boolean.
        return "?";
    }
    std::string text;
    if (JsonObject *object = meshcore::json::object_of(value)) {
        // The list is ours to free but the names in it belong to the object, hence g_list_free
        // without freeing the elements. {"x": 1, "y": -2} becomes "x 1, y -2".
        GList *members = json_object_get_members(object);
        for (GList *m = members; m; m = m->next) {
            auto *name = static_cast<const char *>(m->data);
            text += (text.empty() ? "" : ", ") + meshcore::messaging::printable_name(name) + " " +
                    lpp_value(json_object_get_member(object, name));
        }
        g_list_free(members);
    } else if (JsonArray *array = meshcore::json::array_of(value)) {
        // [1, 2.5] becomes "1, 2.5".
        for (guint i = 0; i < json_array_get_length(array); ++i)
            text += (i ? ", " : "") + lpp_value(json_array_get_element(array, i));
    }
    return text;
}

/* req_telemetry: its Cayenne LPP items, decoded by the tool. */
std::vector<meshcore::contacts_ui::Fact> telemetry_facts(const MessagingState &,
                                                         JsonObject *answer) {
    std::vector<meshcore::contacts_ui::Fact> facts;
    // Without an "lpp" array the count is 0 and the facts stay empty, which is reported as nothing
    // rather than as an error. The state parameter is unused and is there to fit NodeReport::read.
    JsonArray *items = meshcore::json::array_member(answer, "lpp");
    guint count = items ? json_array_get_length(items) : 0;
    for (guint i = 0; i < count; ++i) {
        JsonObject *item = meshcore::json::object_of(json_array_get_element(items, i));
        const char *type = meshcore::json::string_member(item, "type");
        // The label joins channel and type, as in "Channel 1 temperature", so two sensors of one
        // type on different channels stay apart. An item without a type is labelled "value", and
        // one that is no object has "?" for its value.
        facts.emplace_back(
            "Channel " + std::to_string(meshcore::json::coerced_integer_member(item, "channel", 0)) +
                " " + meshcore::messaging::printable_name(type ? type : "value"),
            lpp_value(item ? json_object_get_member(item, "value") : nullptr));
    }
    return facts;
}

/* req_neighbours: the repeaters it hears, named where the book knows them. */
std::vector<meshcore::contacts_ui::Fact> neighbours_facts(const MessagingState &state,
                                                          JsonObject *answer) {
    std::vector<meshcore::contacts_ui::Fact> facts;
    JsonArray *list = meshcore::json::array_member(answer, "neighbours");
    guint count = list ? json_array_get_length(list) : 0;
    for (guint i = 0; i < count; ++i) {
        JsonObject *entry = meshcore::json::object_of(json_array_get_element(list, i));
        const char *key = meshcore::json::string_member(entry, "pubkey");
        // The key comes out of the answer, so it is checked to be hex before it is looked up and
        // shown; a missing or malformed one becomes "?".
        std::string hex = key && meshcore::messaging::is_hex(key) ? key : "?";
        // hop_name returns the hash it is given in its text, so this lower-case form is both what
        // is looked up and what the user sees.
        GCharPtr lower(g_ascii_strdown(hex.c_str(), -1));
        // The node is the label and what was heard is the value: "a1b2c3d4 (Hilltop RPT)" with
        // "heard 2 minutes ago, SNR 7.25 dB". A key shared by several repeaters in the book is
        // marked ambiguous by hop_name.
        facts.emplace_back(
            meshcore::contacts_ui::hop_name(state, lower.get()),
            "heard " + duration(meshcore::json::coerced_integer_member(entry, "secs_ago", 0)) +
                " ago, SNR " +
                number(meshcore::json::coerced_number_member(entry, "snr", 0), "%.2f") + " dB");
    }
    return facts;
}

/* What a repeater or sensor reports when asked: one reader per request,
 * its facts shown both in the conversation a command came from and in Get
 * Info. */
struct NodeReport {
    const char *verb;    /* the tool's command word */
    const char *title;   /* "Status": "Status of NAME:", and Get Info's label when unread */
    const char *nothing; /* what an empty answer says */
    // A plain function pointer, so a reader cannot capture anything: whatever it needs comes from
    // the two arguments. It is called with the root of an answer that answer_of accepted, and an
    // empty result means the node had nothing to say.
    std::vector<meshcore::contacts_ui::Fact> (*read)(const MessagingState &, JsonObject *);
};

const NodeReport kStatusReport{"req_status", "Status", "nothing reported",
                               [](const MessagingState &, JsonObject *o) { return status_facts(o); }};
const NodeReport kTelemetryReport{"req_telemetry", "Telemetry", "nothing reported",
                                  telemetry_facts};
const NodeReport kNeighboursReport{"req_neighbours", "Neighbours", "none heard",
                                   neighbours_facts};

std::string report_text(const NodeReport &report, const std::string &node,
                         const std::vector<meshcore::contacts_ui::Fact> &facts) {
    std::string text = std::string(report.title) + " of " + node + ":";
    for (const meshcore::contacts_ui::Fact &fact : facts)
        text += "\n" + fact.first + ": " + fact.second;
    // With no facts the title line is completed instead: "Neighbours of Hilltop: none heard".
    if (facts.empty())
        text += std::string(" ") + report.nothing;
    return text;
}

/* trace: the SNR each hop heard the trace at, and ours of the last. */
std::string trace_text(const MessagingState &state, const Contact &node, JsonObject *answer) {
    std::string text = "Trace to " + shown_name(node) + " and back:";
    JsonArray *hops = meshcore::json::array_member(answer, "path");
    guint count = hops ? json_array_get_length(hops) : 0;
    for (guint i = 0; i < count; ++i) {
        JsonObject *hop = meshcore::json::object_of(json_array_get_element(hops, i));
        const char *hash = meshcore::json::string_member(hop, "hash");
        // An entry without a usable hash is taken as our own radio, which ends the trace by
        // hearing the last hop. The others are named from the book: "a1 (Hilltop RPT): SNR 7.25
        // dB".
        std::string where = hash && meshcore::messaging::is_hex(hash)
                                ? meshcore::contacts_ui::hop_name(state, hash)
                                : std::string("this radio");
        text += "\n" + where + ": SNR " +
                number(meshcore::json::coerced_number_member(hop, "snr", 0), "%.2f") + " dB";
    }
    return text;
}

/* ---- running them ---- */

/* What a command does with the tool's answer, the contact it named. */
using Reader = std::function<std::string(const MessagingState &, const Contact &, JsonObject *)>;

// Copied whole into the callback of a queued run, so the copy that answer() gets has another
// address than the constant it came from. Compare by `verb` there; the address identifies a
// command only before queueing.
struct NodeCommand {
    const char *verb;   /* the tool's command word */
    const char *doing;  /* for an error: "Status of NAME not read: ..." */
    // Runs for accepted answers alone; answer() deals with failures before it gets here. The
    // returned text is plain and is escaped by tell().
    Reader read;
};

void answer(meshcore::Connection *conn, const Asker &asker, const std::string &key,
            const NodeCommand &command, const char *output, const RunVerdict &verdict) {
    const MessagingState &state = meshcore::messaging::state_of(conn);
    // Looked up anew by key, since the book may have been refreshed while the tool ran and a
    // pointer from before could be stale.
    const Contact *contact = state.contacts.by_prefix(key);
    // Declared outside the branch because `contact` may point at it until the function ends. A
    // contact that has left the book is still answered for: the key fills both key fields, and
    // shown_name then shows it in place of the name.
    Contact gone;
    if (!contact) {
        gone.prefix = gone.key = key;
        contact = &gone;
    }
    std::string why;
    // Holds the JSON that command.read works on below, so it has to outlive that call.
    meshcore::GObjectPtr<JsonParser> parser = answer_of(output, verdict, &why);
    if (!parser) {
        tell(asker, std::string(command.doing) + " " + shown_name(*contact) + ": " + why, true);
        return;
    }
    tell(asker, command.read(state, *contact, meshcore::json::root_object(parser.get())));
    // Reached after a successful reset alone. The book still holds the old route at this point, so
    // without the new read /path's neighbours, Get Info and the tooltip would go on showing it.
    if (g_str_equal(command.verb, "reset_path"))
        meshcore::messaging::read_contacts(conn); /* the buddy's route, fresh */
}

bool queue_for(meshcore::Connection *conn, const Asker &asker, const Contact &contact,
               const NodeCommand &command, std::vector<std::string> words) {
    // The callback gets the prefix, not the Contact, which belongs to the book and may not last
    // until the answer. The asker and the command are captured as copies for the same reason.
    std::string key = contact.prefix;
    return meshcore::tool::queue_run(
        conn, std::move(words), meshcore::tool::RunPriority::User,
        [asker, key, command](meshcore::Connection *c, GCharPtr output, const RunVerdict &v) {
            answer(c, asker, key, command, output.get(), v);
        });
}

/* A report's command: its facts as text. */
NodeCommand report_command(const NodeReport &report, const char *doing) {
    // `report` is captured by reference and read when the answer comes, so pass one of the
    // constants above and not a local. `doing` is kept as a bare pointer and needs to be a literal
    // or something as lasting.
    return NodeCommand{report.verb, doing,
                       [&report](const MessagingState &s, const Contact &c, JsonObject *o) {
                           return report_text(report, shown_name(c), report.read(s, o));
                       }};
}

// The verb is copied out of the report here, so these definitions stay below the reports:
// constants of one file are initialized from top to bottom.
const NodeCommand kStatus = report_command(kStatusReport, "Could not read the status of");
const NodeCommand kTelemetry = report_command(kTelemetryReport, "Could not read the telemetry of");
const NodeCommand kNeighbours =
    report_command(kNeighboursReport, "Could not read the neighbours of");
// start_node_command recognises this command by its address to give it a path instead of a key.
// Hand it on by reference; a copy would be sent with the contact's prefix.
const NodeCommand kTrace{"trace", "Could not trace the route to",
                         [](const MessagingState &s, const Contact &c, JsonObject *o) {
                             return trace_text(s, c, o);
                         }};
// The answer's content is not looked at: one that passed answer_of, so without an "error" text,
// counts as done.
const NodeCommand kResetPath{"reset_path", "Could not reset the route to",
                             [](const MessagingState &, const Contact &c, JsonObject *) {
                                 return "Route to " + shown_name(c) +
                                        " forgotten: messages to it flood until the radio "
                                        "learns a new one";
                             }};

/* The trace's hops: out along the route and back.  A repeater answers a
 * trace, so the trace turns at it; a person's radio or a room server does
 * not, so it turns at the route's last repeater.  Empty when there is no
 * hop to go through (a neighbour that does not repeat). */
std::string trace_path(const Contact &contact) {
    // With hops a1, b2: a repeater whose key starts with c3 gives "a1,b2,c3,b2,a1", while a person
    // gives "a1,b2,a1", turning at b2. A repeater without known hops gives just "c3".
    std::vector<std::string> out = meshcore::contacts_ui::route_hops(contact);
    // Copied before `out` may lose its last hop below: `path` keeps the full way out, and `out`
    // becomes what is walked on the way back. The repeater's own hash is cut to the width of the
    // route's hashes, or to one byte (2 hex digits) when there is none to measure.
    std::vector<std::string> path = out;
    if (contact.type == meshcore::messaging::kRepeaterNode)
        path.push_back(contact.key.substr(0, out.empty() ? 2 : out.front().size()));
    else if (out.empty())
        return std::string();
    else
        out.pop_back();
    // Backwards, so that the return visits the hops nearest the turning point first. The turning
    // point is not in `out`, or it would appear twice in a row.
    for (auto hop = out.rbegin(); hop != out.rend(); ++hop)
        path.push_back(*hop);
    // Comma-separated without blanks, since the tool gets the path as one word.
    std::string text;
    for (const std::string &hop : path)
        text += (text.empty() ? "" : ",") + hop;
    return text;
}

meshcore::Connection *online_connection_of(PurpleConversation *conv) {
    return meshcore::contacts_ui::online_connection_of(purple_conversation_get_gc(conv));
}

/* The contact the command's argument names, with the error set when none. */
const Contact *argument_contact(meshcore::Connection *conn, gchar **args, const char *usage,
                                gchar **error) {
    // Trims in place, so an argument of blanks ends up in the usage message like a missing one.
    std::string typed = args && args[0] ? g_strstrip(args[0]) : "";
    if (typed.empty()) {
        *error = g_strdup(usage);
        return nullptr;
    }
    std::string why;
    // Needs a live connection, which commanded_contact makes sure of first. `why` is copied into
    // glib memory because libpurple frees the error.
    const Contact *contact = named_contact(meshcore::messaging::state_of(conn), typed, &why);
    if (!contact)
        *error = g_strdup(why.c_str());
    return contact;
}

/* The online connection of `conv` and the contact a command's argument
 * names; nullptr with the error set when either is missing. */
const Contact *commanded_contact(PurpleConversation *conv, gchar **args, const char *usage,
                                 gchar **error, meshcore::Connection **conn) {
    *conn = online_connection_of(conv);
    // *conn is set either way and is null here, so callers judge by the returned contact: when
    // that is there, the connection is too.
    if (!*conn) {
        *error = g_strdup("The account is not connected");
        return nullptr;
    }
    return argument_contact(*conn, args, usage, error);
}

/* Starts `command` for `contact`; FALSE with `why` set when it cannot. */
bool start_node_command(meshcore::Connection *conn, const Asker &asker, const Contact &contact,
                        const NodeCommand &command, std::string *why) {
    // The command word comes first, followed by one argument: the path for a trace, the key prefix
    // for the others.
    std::vector<std::string> words = {command.verb};
    // Works by identity, so `command` must be the constant itself, as the slash commands and the
    // buddy menu pass it.
    if (&command == &kTrace) {
        std::string path = trace_path(contact);
        // Refused before anything is queued, so the radio is not bothered and the user learns the
        // reason at once.
        if (path.empty()) {
            *why = shown_name(contact) + " is a neighbour that does not repeat: there is no hop "
                                         "to trace through";
            return false;
        }
        words.push_back(path);
    } else {
        words.push_back(contact.prefix);
    }
    if (!queue_for(conn, asker, contact, command, words)) {
        *why = "Could not ask the radio";
        return false;
    }
    return true;
}

// Shared by the commands that send one request about one contact. Problems known now go into
// `error`, which libpurple shows; what happens after queueing is told by answer() in the
// conversation, so PURPLE_CMD_RET_OK says only that the request is on its way.
PurpleCmdRet run_node_command(PurpleConversation *conv, gchar **args, gchar **error,
                              const NodeCommand &command, const char *usage) {
    meshcore::Connection *conn = nullptr;
    const Contact *contact = commanded_contact(conv, args, usage, error, &conn);
    if (!contact)
        return PURPLE_CMD_RET_FAILED;
    std::string why;
    if (!start_node_command(conn, asker_of(conv), *contact, command, &why)) {
        *error = g_strdup(why.c_str());
        return PURPLE_CMD_RET_FAILED;
    }
    return PURPLE_CMD_RET_OK;
}

/* /path: the route the radio keeps, from a fresh contact list. */
PurpleCmdRet path(PurpleConversation *conv, gchar **args, gchar **error) {
    meshcore::Connection *conn = nullptr;
    const Contact *contact = commanded_contact(conv, args, "Whose route? /path NAME", error, &conn);
    if (!contact)
        return PURPLE_CMD_RET_FAILED;
    Asker asker = asker_of(conv);
    // Kept instead of `contact`, because the callback refreshes the book before it looks the
    // contact up.
    std::string key = contact->prefix;
    bool queued = meshcore::tool::queue_radio_read(
        conn, {"contacts"}, meshcore::tool::RunPriority::User,
        [asker, key](meshcore::Connection *c, GCharPtr output, const RunVerdict &) {
            meshcore::messaging::update_contacts(c, output.get());
            const MessagingState &state = meshcore::messaging::state_of(c);
            // After the update, so that the route shown is the one now in the book and a contact
            // the radio has dropped is noticed.
            const Contact *now = state.contacts.by_prefix(key);
            if (!now) {
                tell(asker, "The radio no longer lists " + key, true);
                return;
            }
            // Reads like "Route to Bob: 2 hops via a1 (Hilltop RPT), b2", or "Route to Bob:
            // direct".
            tell(asker, "Route to " + shown_name(*now) + ": " +
                            meshcore::contacts_ui::route_text(state, *now));
        });
    if (!queued) {
        *error = g_strdup("Could not ask the radio");
        return PURPLE_CMD_RET_FAILED;
    }
    return PURPLE_CMD_RET_OK;
}

PurpleCmdRet floodadv(PurpleConversation *conv, gchar **error) {
    meshcore::Connection *conn = online_connection_of(conv);
    if (!conn) {
        *error = g_strdup("The account is not connected");
        return PURPLE_CMD_RET_FAILED;
    }
    Asker asker = asker_of(conv);
    // Does not use NodeCommand, since no contact is involved and answer() needs one to look up.
    bool queued = meshcore::tool::queue_run(
        conn, {"floodadv"}, meshcore::tool::RunPriority::User,
        [asker](meshcore::Connection *, GCharPtr output, const RunVerdict &verdict) {
            // Three conditions in this order: there is output, the run did not fail, and the reply
            // itself says success. The first guards the use of output.get(). When the verdict
            // gives no reason, the reply was the trouble and the text says so.
            if (output && verdict.failure == meshcore::tool::RunFailure::None &&
                meshcore::json::reply_is_success(output.get()))
                tell(asker, "Flood advert sent");
            else
                tell(asker, "Flood advert not sent: " +
                                (verdict.reason.empty() ? std::string("the tool's answer was "
                                                                      "not understood")
                                                        : verdict.reason),
                     true);
        });
    if (!queued) {
        *error = g_strdup("Could not ask the radio");
        return PURPLE_CMD_RET_FAILED;
    }
    return PURPLE_CMD_RET_OK;
}

/* ---- /login: the password asked in a dialog ---- */

/* The outcome, in the conversation the log-in was asked from. */
meshcore::messaging::NodeLoginDone tell_login(const Asker &asker, const std::string &name) {
    // The outcome arrives later, so the asker and the name are captured as copies. The connection
    // it is handed is not needed.
    return [asker, name](meshcore::Connection *, const meshcore::messaging::NodeLoginOutcome &o) {
        using Kind = meshcore::messaging::NodeLoginOutcome::Kind;
        // In and NotIn are written out; an outcome of another kind ends without a message.
        if (o.kind == Kind::In)
            tell(asker, "Logged in to " + name);
        else if (o.kind == Kind::NotIn)
            tell(asker, "Not logged in to " + name + ": " + o.why, true);
    };
}

} // namespace

namespace {

// Returns PURPLE_CMD_RET_OK without knowing how the log-in went: that is told by tell_login's
// callback, not through `error`.
PurpleCmdRet login(PurpleConversation *conv, gchar **args, gchar **error) {
    meshcore::Connection *conn = nullptr;
    const Contact *contact = commanded_contact(conv, args, "Log in where? /login NAME", error, &conn);
    if (!contact)
        return PURPLE_CMD_RET_FAILED;
    meshcore::messaging::log_in_to_node(conn, *contact, true,
                                        tell_login(asker_of(conv), shown_name(*contact)));
    return PURPLE_CMD_RET_OK;
}

} // namespace

namespace meshcore {
namespace contacts_ui {

namespace {

/* Get Info's requests to a node, one after the other: their facts gather
 * here until the last has answered. */
struct InfoReports {
    // The node's key prefix, copied so that the chain does not depend on the Contact staying in
    // the book.
    std::string key;
    // Requests not sent yet, next one first. The pointers are to the constants above and own
    // nothing.
    std::vector<const NodeReport *> todo;
    std::vector<Fact> facts;
    std::function<void(const std::vector<Fact> &)> done;
};

// Sends one request and returns; its callback stores the facts and calls this again for the next.
// The shared_ptr captured by the callback is what keeps the record alive between two requests, and
// it is freed with the last callback holding it.
void ask_next_report(meshcore::Connection *conn, std::shared_ptr<InfoReports> reports) {
    if (reports->todo.empty()) {
        reports->done(reports->facts);
        return;
    }
    const NodeReport &report = *reports->todo.front();
    // Taken off before sending, so the call from the callback moves on to the next one. `report`
    // stays valid, as it refers to the constant and not to the list's element.
    reports->todo.erase(reports->todo.begin());
    bool queued = meshcore::tool::queue_run(
        conn, {report.verb, reports->key}, meshcore::tool::RunPriority::User,
        [reports, &report](meshcore::Connection *c, GCharPtr output, const RunVerdict &verdict) {
            std::string why;
            meshcore::GObjectPtr<JsonParser> parser = answer_of(output.get(), verdict, &why);
            if (!parser) {
                /* A node that did not answer this answers the rest no
                 * better: the radio is not kept busy waiting for them. */
                reports->facts.emplace_back(report.title, "no answer (" + why +
                                                              "); log in to it first");
                reports->todo.clear();
            } else {
                std::vector<Fact> read = report.read(meshcore::messaging::state_of(c),
                                                     meshcore::json::root_object(parser.get()));
                // An empty answer still leaves a line, such as "Neighbours" with "none heard", so
                // the reader can tell it from a request that was not made.
                if (read.empty())
                    reports->facts.emplace_back(report.title, report.nothing);
                reports->facts.insert(reports->facts.end(), read.begin(), read.end());
            }
            ask_next_report(c, reports);
        });
    // No callback will carry the chain on, so it is ended here, and earlier answers are still
    // delivered. If the very first request is refused, `done` runs before ask_node_reports has
    // returned; a caller must be ready for that.
    if (!queued) {
        reports->facts.emplace_back(report.title, "could not ask the radio");
        reports->todo.clear();
        reports->done(reports->facts);
    }
}

} // namespace

void ask_node_reports(meshcore::Connection *conn, const messaging::Contact &contact,
                      std::function<void(const std::vector<Fact> &)> done) {
    auto reports = std::make_shared<InfoReports>();
    reports->key = contact.prefix;
    // The order of asking is also the order in which the facts are shown. As the first failure
    // ends the chain, a node that does not answer for its status is not asked for the rest.
    reports->todo = {&kStatusReport, &kTelemetryReport};
    if (contact.type == meshcore::messaging::kRepeaterNode)
        reports->todo.push_back(&kNeighboursReport);
    reports->done = std::move(done);
    ask_next_report(conn, reports);
}

} // namespace contacts_ui
} // namespace meshcore

/* ---- the buddy list's menu: the same, answered in the buddy's IM window ---- */

namespace {

struct BuddyTarget {
    meshcore::Connection *conn = nullptr;
    const Contact *contact = nullptr;
    // Filled in last, once the other two are known. A non-null `conv` therefore vouches for `conn`
    // and `contact` as well, and callers test it alone.
    PurpleConversation *conv = nullptr;
};

// Stops at the first thing missing and returns what it has: a node that is no buddy, an account
// offline, a buddy not in the book.
BuddyTarget target_of(PurpleBlistNode *node) {
    BuddyTarget target;
    if (!node || !PURPLE_BLIST_NODE_IS_BUDDY(node))
        return target;
    PurpleBuddy *buddy = PURPLE_BUDDY(node);
    PurpleAccount *account = purple_buddy_get_account(buddy);
    target.conn =
        meshcore::contacts_ui::online_connection_of(purple_account_get_connection(account));
    if (!target.conn)
        return target;
    target.contact =
        meshcore::messaging::state_of(target.conn).contacts.by_prefix(purple_buddy_get_name(buddy));
    if (!target.contact)
        return target;
    const char *name = purple_buddy_get_name(buddy);
    target.conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, name, account);
    // The answer needs an open conversation, since tell() drops text for one it cannot find. So
    // the buddy's IM window is opened before the request is queued.
    if (!target.conv)
        target.conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, name);
    return target;
}

void run_from_menu(PurpleBlistNode *node, const NodeCommand &command) {
    BuddyTarget target = target_of(node);
    if (!target.conv)
        return;
    std::string why;
    // A menu action has no error argument to fill in, so a refusal is written into the window that
    // target_of found or opened.
    if (!start_node_command(target.conn, asker_of(target.conv), *target.contact, command, &why))
        tell(asker_of(target.conv), why, true);
}

} // namespace

extern "C" {

// One small function per command, because the menu entries are made without data and the callback
// has to know its command by itself. Exceptions are swallowed here, as they must not travel
// through libpurple's C code.
static void meshcore_menu_status(PurpleBlistNode *node, gpointer) noexcept {
    try { run_from_menu(node, kStatus); } catch (...) {}
}
static void meshcore_menu_telemetry(PurpleBlistNode *node, gpointer) noexcept {
    try { run_from_menu(node, kTelemetry); } catch (...) {}
}
static void meshcore_menu_neighbours(PurpleBlistNode *node, gpointer) noexcept {
    try { run_from_menu(node, kNeighbours); } catch (...) {}
}
static void meshcore_menu_trace(PurpleBlistNode *node, gpointer) noexcept {
    try { run_from_menu(node, kTrace); } catch (...) {}
}
static void meshcore_menu_resetpath(PurpleBlistNode *node, gpointer) noexcept {
    try { run_from_menu(node, kResetPath); } catch (...) {}
}
// Not a NodeCommand, since it goes through log_in_to_node and reports with tell_login, so it finds
// its target itself.
static void meshcore_menu_login(PurpleBlistNode *node, gpointer) noexcept {
    try {
        BuddyTarget target = target_of(node);
        if (target.conv)
            meshcore::messaging::log_in_to_node(
                target.conn, *target.contact, true,
                tell_login(asker_of(target.conv), shown_name(*target.contact)));
    } catch (...) {
    }
}

GList *meshcore_blist_node_menu(PurpleBlistNode *node) noexcept {
    try {
        if (!node || !PURPLE_BLIST_NODE_IS_BUDDY(node))
            return nullptr;
        PurpleBuddy *buddy = PURPLE_BUDDY(node);
        meshcore::Connection *conn = meshcore::contacts_ui::online_connection_of(
            purple_account_get_connection(purple_buddy_get_account(buddy)));
        const Contact *contact =
            conn ? meshcore::messaging::state_of(conn).contacts.by_prefix(purple_buddy_get_name(buddy))
                 : nullptr;
        // No entries for a buddy the radio does not list, or while offline: the actions would find
        // no contact to work on.
        if (!contact)
            return nullptr;
        GList *menu = nullptr;
        // PURPLE_CALLBACK casts the function's type away, and libpurple calls it as (node, data).
        // The typed parameter of this lambda lets the compiler check the signature before the
        // cast.
        auto add = [&](const char *label, void (*callback)(PurpleBlistNode *, gpointer)) {
            menu = g_list_append(menu, purple_menu_action_new(label, PURPLE_CALLBACK(callback),
                                                              nullptr, nullptr));
        };
        add("Trace route", meshcore_menu_trace);
        add("Reset route", meshcore_menu_resetpath);
        // Routes concern every contact, but a person's radio gets no log-in or requests. Room
        // servers do get them here, and neighbours are offered for repeaters alone, as in
        // ask_node_reports.
        if (!contact->is_person()) {
            add("Log in...", meshcore_menu_login);
            add("Status", meshcore_menu_status);
            add("Telemetry", meshcore_menu_telemetry);
            if (contact->type == meshcore::messaging::kRepeaterNode)
                add("Neighbours", meshcore_menu_neighbours);
        }
        return menu;
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"

extern "C" {

// Defines one command entry with libpurple's signature. `body` is an expression that may use conv,
// args and error, and it is evaluated inside the try, so nothing thrown leaves the noexcept
// function. #fn puts the function's name in the debug log. A comma outside parentheses would split
// `body` into two macro arguments, hence the extra pair around /floodadv's, which also marks args
// as used.
#define MESHCORE_NODE_COMMAND(fn, body)                                                          \
    PurpleCmdRet fn(PurpleConversation *conv, const gchar *, gchar **args, gchar **error,       \
                    void *) noexcept {                                                           \
        try {                                                                                    \
            return body;                                                                         \
        } catch (...) {                                                                          \
            purple_debug_error(MESHCORE_DEBUG_CATEGORY, #fn " failed\n");                      \
            return PURPLE_CMD_RET_FAILED;                                                        \
        }                                                                                        \
    }

// The names must match the declarations in contacts_ui.h, through which the table of commands
// finds them. The last text of each is what the user reads when no name was typed.
MESHCORE_NODE_COMMAND(meshcore_cmd_status,
                      run_node_command(conv, args, error, kStatus, "Whose status? /status NAME"))
MESHCORE_NODE_COMMAND(meshcore_cmd_telemetry,
                      run_node_command(conv, args, error, kTelemetry,
                                       "Whose telemetry? /telemetry NAME"))
MESHCORE_NODE_COMMAND(meshcore_cmd_neighbours,
                      run_node_command(conv, args, error, kNeighbours,
                                       "Whose neighbours? /neighbours NAME"))
MESHCORE_NODE_COMMAND(meshcore_cmd_trace,
                      run_node_command(conv, args, error, kTrace, "Trace to whom? /trace NAME"))
MESHCORE_NODE_COMMAND(meshcore_cmd_resetpath,
                      run_node_command(conv, args, error, kResetPath,
                                       "Whose route? /resetpath NAME"))
MESHCORE_NODE_COMMAND(meshcore_cmd_path, path(conv, args, error))
MESHCORE_NODE_COMMAND(meshcore_cmd_login, login(conv, args, error))
MESHCORE_NODE_COMMAND(meshcore_cmd_floodadv, ((void)args, floodadv(conv, error)))

#undef MESHCORE_NODE_COMMAND

} // extern "C"
