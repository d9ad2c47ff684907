/* The world a fuzz target runs in: the real libpurple core started headless
 * (the test host), an account logged in on a radio that is not there, and
 * the public channel and one numbered channel open, as after a login.
 *
 * Between inputs whatever an input added (conversations, members, history,
 * buddy-list entries, the record's channel tables) is taken away again, so
 * that millions of inputs neither pile up memory nor see each other. */
#ifndef MESHCORE_FUZZ_HOST_H
#define MESHCORE_FUZZ_HOST_H

#include "meshcore.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzhost {

/* Starts everything once; later calls return the same record. */
meshcore::Connection *record();

/* The tool's output as the plugin sees it: the runner hands readers a
 * NUL-terminated string, so an embedded NUL ends the text there. */
std::string as_tool_output(const uint8_t *data, size_t size);

/* Aborts (a finding for the fuzzer) when what the plugin handed libpurple
 * breaks one of ui_invariants.h's rules, naming what broke.  A GLib
 * critical (libpurple refusing an argument) aborts too, where it happens. */
void check_invariants();

/* Lets what the input queued (tool runs that fail at once: there is no
 * tool) run out, then undoes what the input changed. */
void settle_and_reset();

} // namespace fuzzhost

#endif
