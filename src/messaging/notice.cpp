/* A notice every host shows.
 *
 * bitlbee shows only what reaches a chat's or an IM's own write operation:
 * it leaves the generic one unset, so a plain conversation write is lost on
 * IRC.  Pidgin and Finch show those too (their own operations end in the
 * generic write).  In an IM the notice comes under the conversation's name,
 * so that IRC puts it into that contact's query; in a chat, under
 * "Meshcore".
 *
 * bitlbee reads no flags either: a system or error notice reaches IRC as a
 * PRIVMSG from the conversation's nick, as if the contact had typed it.
 * There every notice opens with a label of its own. */
#include "messaging.h"

#include <core.h>

#include <string>

namespace meshcore {
namespace messaging {

bool host_is_bitlbee() {
    const char *ui = purple_core_get_ui();
    return ui && g_str_equal(ui, "BitlBee");
}

void write_notice(PurpleConversation *conv, const char *notice, PurpleMessageFlags flags) {
    std::string labelled;
    if (host_is_bitlbee()) {
        labelled = std::string(kNoticeLabel) + notice;
        notice = labelled.c_str();
    }
    if (purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_IM)
        purple_conv_im_write(purple_conversation_get_im_data(conv),
                             purple_conversation_get_name(conv), notice, flags, time(nullptr));
    else
        purple_conv_chat_write(purple_conversation_get_chat_data(conv), "Meshcore", notice, flags,
                               time(nullptr));
}

} // namespace messaging
} // namespace meshcore
