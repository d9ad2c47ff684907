/* The reader of the live session's packet log, a line at a time, while a
 * message of ours awaits its repeats: fed whatever the tool might print. */
#include "fuzz_host.h"
#include "reader_feeds.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzhost::record();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text = fuzzhost::as_tool_output(data, size);
    readerfeeds::feed("heard_packet", fuzzhost::record(), text.c_str());
    fuzzhost::check_invariants();
    fuzzhost::settle_and_reset();
    return 0;
}
