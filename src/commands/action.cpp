/* Actions ("/me waves") in the form people on the mesh read.
 *
 * The radio carries plain text and meshcore-cli has no action form of its
 * own, so the literal "/me" would reach peers as it was typed.  An action
 * goes out as "* NODE waves", the convention of plain-text chat, with the
 * name peers know this node by; a channel message then carries the
 * radio's own "NODE: " in front as every message does. */
#include "commands.h"

#include <glib.h>

namespace meshcore {
namespace commands {
namespace {

constexpr char kAction[] = "/me ";
constexpr size_t kActionLength = sizeof kAction - 1;

} // namespace

std::string as_sent_on_air(meshcore::Connection *record, const std::string &text) {
    if (text.compare(0, kActionLength, kAction) != 0)
        return text;
    PurpleAccount *account = purple_connection_get_account(record->gc());
    const char *name = record->node_name() && *record->node_name()
                           ? record->node_name()
                           : purple_account_get_username(account);
    return std::string("* ") + (name ? name : "") + " " + text.substr(kActionLength);
}

} // namespace commands
} // namespace meshcore
