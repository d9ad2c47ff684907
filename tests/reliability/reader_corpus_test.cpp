/* Every input of the fuzz corpora, the tool's real output forms and every
 * finding of the fuzzers, through the reader it was made for, in the real
 * host: nothing libpurple refuses, nothing unsafe shown, and the reader
 * still takes a sound reply afterwards. */
#include "reliability_support.h"
#include "reader_feeds.h"
#include "ui_invariants.h"

#include <algorithm>

#ifndef MESHCORE_FUZZ_CORPUS_DIR
#error "MESHCORE_FUZZ_CORPUS_DIR must name the fuzz corpora"
#endif

namespace {

using namespace reliability;

struct CorpusInput {
    std::string reader; /* the corpus folder, named after its reader */
    std::string file;
};

void PrintTo(const CorpusInput &c, std::ostream *os) {
    *os << c.reader << "/" << c.file;
}

std::vector<CorpusInput> corpus_inputs() {
    std::vector<CorpusInput> inputs;
    for (const std::string &reader : readerfeeds::readers()) {
        std::string folder = std::string(MESHCORE_FUZZ_CORPUS_DIR) + "/" + reader;
        GDir *dir = g_dir_open(folder.c_str(), 0, nullptr);
        if (!dir)
            continue;
        std::vector<std::string> names;
        while (const char *name = g_dir_read_name(dir))
            names.emplace_back(name);
        g_dir_close(dir);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names)
            inputs.push_back({reader, name});
    }
    return inputs;
}

std::string test_name(const CorpusInput &c) {
    std::string name = c.reader + "_";
    for (char ch : c.file)
        name += g_ascii_isalnum(ch) ? ch : '_';
    return name;
}

/* The runner hands readers a NUL-terminated string. */
std::string read_input(const CorpusInput &c) {
    std::string path = std::string(MESHCORE_FUZZ_CORPUS_DIR) + "/" + c.reader + "/" + c.file;
    gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
        return std::string();
    std::string text(contents, length);
    g_free(contents);
    return text.substr(0, text.find('\0'));
}

/* A reply the reader must still take after whatever came before, and how
 * to tell that it did. */
const char *sound_reply(const std::string &reader) {
    if (reader == "channel_list")
        return "[{\"channel_idx\": 6, \"channel_name\": \"#afterwards\"}]";
    if (reader == "contact_list")
        return "{\"99aabbccddee00112233445566778899aabbccddeeff00112233445566778899\": "
               "{\"adv_name\": \"Zed\"}}";
    if (reader == "heard_packet")
        return "{\"raw_hex\": \"19b0\", \"payload_type\": 5, \"path_len\": 1, "
               "\"path_hash_size\": 1, \"path\": \"a1\", \"chan_hash\": \"11\", "
               "\"chan_name\": \"Public\", \"message\": \"SimRadio: hello\", "
               "\"sender_timestamp\": 1797864361, \"attempt\": 0, \"txt_type\": 0}";
    return "{\"type\": \"CHAN\", \"channel_idx\": 0, \"text\": \"Zed: afterwards\"}";
}

/* The contact list named the sender: its buddy shows the name. */
bool reader_named_zed(meshcore::Connection *record) {
    PurpleBuddy *buddy =
        purple_find_buddy(purple_connection_get_account(record->gc()), "99aabbccddee");
    return buddy && g_strcmp0(purple_buddy_get_server_alias(buddy), "Zed") == 0;
}

/* The channel was told of repeats this many times. */
size_t repeats_told() {
    size_t told = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        told += w.message.find("heard repeated") != std::string::npos;
    return told;
}

/* The window a packet was read in has closed, and what it found is told. */
bool windows_closed(meshcore::Connection *record) {
    return testhost::run_until(
        [&] { return !record->messaging() || !record->messaging()->echo_timer.running(); }, 3000);
}

bool sound_reply_taken(const std::string &reader, meshcore::Connection *record,
                       size_t repeats_before) {
    if (reader == "channel_list")
        return purple_find_chat(record->gc(), 6) != nullptr;
    if (reader == "heard_packet")
        return windows_closed(record) && repeats_told() == repeats_before + 1;
    for (const testhost::ConvWrite &w : testhost::captured().writes) {
        if (reader == "contact_list" && w.conversation == "99aabbccddee" &&
            w.message.find("hi there") == 0)
            return reader_named_zed(record);
        if (reader == "received_message" && w.who == "Zed" && w.message == "afterwards")
            return true;
    }
    return false;
}

class ReaderCorpus : public HostTest, public testing::WithParamInterface<CorpusInput> {};

TEST_P(ReaderCorpus, NothingUnsafeReachesLibpurple) {
    const CorpusInput &input = GetParam();
    PurpleAccount *a = online();
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    testhost::reset_captured();
    uichecks::count_criticals();

    readerfeeds::feed(input.reader, record, read_input(input).c_str());
    EXPECT_TRUE(testhost::run_until([&] { return testhost::runs_done(record); }));
    EXPECT_EQ(uichecks::first_broken(), "");
    EXPECT_EQ(uichecks::criticals_since_last_call(), 0) << "libpurple refused what it was given";

    EXPECT_TRUE(windows_closed(record));
    size_t repeats_before = repeats_told();
    readerfeeds::feed(input.reader, record, sound_reply(input.reader));
    EXPECT_TRUE(testhost::run_until([&] { return testhost::runs_done(record); }));
    EXPECT_TRUE(sound_reply_taken(input.reader, record, repeats_before))
        << "the reader broke down";
    EXPECT_TRUE(purple_account_is_connected(a));
    EXPECT_TRUE(tool_processes_settle()) << testhost::child_processes() << " processes";
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReaderCorpus, testing::ValuesIn(corpus_inputs()),
                         [](const testing::TestParamInfo<CorpusInput> &info) {
                             return test_name(info.param);
                         });

} // namespace
