/* Sending channel and direct messages. */
#include "meshcore.h"

#include <debug.h>

extern "C" int meshcore_chat_send(PurpleConnection *, int, const char *, PurpleMessageFlags) {
    return -1;
}

extern "C" int meshcore_send_im(PurpleConnection *, const char *, const char *,
                                PurpleMessageFlags) {
    return -1;
}
