/* A notice every host shows.
 *
 * bitlbee shows only what reaches a chat's or an IM's own write operation:
 * it leaves the generic one unset, so a plain conversation write is lost on
 * IRC.  Pidgin and Finch show those too (their own operations end in the
 * generic write).  In an IM the notice comes under the conversation's name,
 * so that IRC puts it into that contact's query; in a chat, under
 * "Meshcore". */
#include "messaging.h"

namespace meshcore {
namespace messaging {

void write_notice(PurpleConversation *conv, const char *notice, PurpleMessageFlags flags) {
    if (purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_IM)
        purple_conv_im_write(purple_conversation_get_im_data(conv),
                             purple_conversation_get_name(conv), notice, flags, time(nullptr));
    else
        purple_conv_chat_write(purple_conversation_get_chat_data(conv), "Meshcore", notice, flags,
                               time(nullptr));
}

} // namespace messaging
} // namespace meshcore
