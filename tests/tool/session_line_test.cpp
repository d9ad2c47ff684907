/* The session's input line against the real tool's own reader: random word
 * lists full of quotes, pipes, backslashes and blanks, each written as the
 * plugin writes it, read back by the tool's split_pipeline and shlex (run
 * from the tool's sources), must come back as exactly the same words, in
 * one piece, with nothing the tool's loop looks at first.  And the
 * stand-in's reader must cut and split every line as the real one does,
 * the lines that broke the old quoting included. */
#include "../../sim/session_reader.h"
#include "purple_host.h"
#include "tool/session_line.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <string>
#include <vector>

namespace {

using meshcore::tool::Carriage;
using meshcore::tool::carriage_of;
using meshcore::tool::session_line;
using testhost::run_sync;

std::string shared_dir() { return MESHCORE_SHARED_DIR; }

// The word under test sits second, behind a plain "public", so the verdict can't come from looking
// at the first word alone.
TEST(SessionLine, WhatALineCannotCarryGoesElsewhere) {
    struct Case {
        const char *what;
        // A std::string and not a char pointer, so that the NUL cases, built with an explicit
        // length, keep the bytes after the NUL.
        std::string word;
        Carriage carriage;
    };
    // The bytes c2 85 and c2 9b are valid UTF-8 for the control characters U+0085 and U+009B, so
    // these rows need a check on code points, not on encoding alone. A NUL ends a process
    // argument, so a run of its own can't carry it either. The last row fixes the precedence:
    // Impossible wins over the OwnRun that the newline alone would give.
    const std::vector<Case> cases = {
        {"quotes, pipes, backslashes, blanks", "it's | \"x\" \\ $$ ; #", Carriage::SessionLine},
        {"non-ASCII, emoji, direction mark, wide blank", "h\xc3\xa9 \xf0\x9f\x8e\x89 \xe2\x80\xae \xe3\x80\x80",
         Carriage::SessionLine},
        {"empty", "", Carriage::SessionLine},
        {"newline", "a\nb", Carriage::OwnRun},
        {"carriage return", "a\rb", Carriage::OwnRun},
        {"tab", "a\tb", Carriage::OwnRun},
        {"escape", "a\x1b[Db", Carriage::OwnRun},
        {"DEL", "a\x7f", Carriage::OwnRun},
        {"C1 next line", "a\xc2\x85", Carriage::OwnRun},
        {"C1 CSI", "a\xc2\x9b", Carriage::OwnRun},
        {"not UTF-8", "a\xff", Carriage::OwnRun},
        {"a cut UTF-8 character", "a\xe2\x80", Carriage::OwnRun},
        {"NUL", std::string("a\0b", 3), Carriage::Impossible},
        {"NUL and a newline", std::string("a\0\nb", 4), Carriage::Impossible},
    };
    for (const Case &c : cases)
        EXPECT_EQ(carriage_of({"public", c.word}), c.carriage) << c.what;
}

TEST(SessionLine, ALastWordThatStartsTheInteractiveModeIsFollowedByANoOp) {
    using meshcore::tool::run_arguments;
    for (const char *word : {"chat", "im", "interactive"})
        EXPECT_EQ(run_arguments({"public", word}),
                  (std::vector<std::string>{"public", word, "sleep", "0"}))
            << word;
    // Near misses: a longer word, another case, a leading character and a leading blank must leave
    // the list as it was, so the match is on the exact word.
    for (const char *word : {"chats", "Chat", "#chat", " chat"})
        EXPECT_EQ(run_arguments({"public", word}), (std::vector<std::string>{"public", word}))
            << word;
}

/* Pieces hostile to the tool's reader, and plain ones. */
const std::vector<std::string> kPieces = {
    "'", "\"", "\\", "|", " ", "  ", "$", "$$", ";", "#", ">", ">>", "<", "@", ".", "?", "-",
    "a", "Z", "0", "q", "quit", "public", "pwn", "'\\''", "'\"'\"'", "&", "*", "~", "!", "`",
    "%", "{", "}", "(", ")", "=", "h\xc3\xa9", "\xf0\x9f\x8e\x89", "\xe2\x80\xa8", "\xc2\xa0",
    "\xe3\x80\x80", "\xe2\x80\xae", "\xef\xbf\xbe",
};
/* What a line cannot carry, now and then. */
const std::vector<std::string> kUncarried = {"\t", "\n", "\r", "\x1b", "\x7f", "\xc2\x85", "\xff"};

// The upper bounds of g_rand_int_range are exclusive: a list has 1 to 4 words and a word 0 to 23
// pieces.
std::vector<std::vector<std::string>> random_word_lists(int count) {
    // The fixed seed makes a failing list come back on the next run. Adding, removing or
    // reordering draws changes the lists that follow.
    GRand *rand = g_rand_new_with_seed(20261221);
    std::vector<std::vector<std::string>> lists;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> words;
        int n = g_rand_int_range(rand, 1, 5);
        for (int w = 0; w < n; ++w) {
            std::string word;
            // Zero pieces gives an empty word, which must still come back as a word of its own and
            // not vanish between its neighbours.
            int pieces = g_rand_int_range(rand, 0, 24);
            for (int p = 0; p < pieces; ++p) {
                // One piece in a hundred, on average, is uncarriable. With about 29 pieces to a
                // list, that leaves roughly three quarters of the lists fit for a session line and
                // a quarter for a run of their own, so both kinds are well represented.
                const std::vector<std::string> &from =
                    g_rand_int_range(rand, 0, 100) < 1 ? kUncarried : kPieces;
                word += from[g_rand_int_range(rand, 0, gint32(from.size()))];
            }
            words.push_back(word);
        }
        lists.push_back(words);
    }
    g_rand_free(rand);
    return lists;
}

/* For each line of the file named in argv[1]: what the tool's loop would
 * see first, how many pieces its pipe split makes, and the words of a
 * single `$$` piece. */
const char *const kReader = R"PY(
import json, shlex, sys
from meshcore_cli.meshcore_cli import split_pipeline
out = []
for raw in open(sys.argv[1], "rb").read().split(b"\n")[:-1]:
    line = raw.decode("utf-8", "surrogateescape").strip()
    special = line.startswith(("?", "@", ".", ">", "|", "<")) or line in ("quit", "q", "/quit", "/q")
    pieces = split_pipeline(line)
    words = None
    if len(pieces) == 1 and pieces[0].startswith("$$"):
        words = shlex.split(pieces[0][2:], posix=True)
    split = []
    for piece in pieces:
        try:
            split.append(shlex.split(piece[2:] if piece.startswith("$$") else piece, posix=True))
        except ValueError:
            split.append(None)
    out.append({"special": special, "pieces": len(pieces), "words": words,
                "stripped": line, "piece_texts": pieces, "piece_words": split})
print(json.dumps(out))
)PY";

TEST(SessionLine, TheToolsOwnReaderReadsBackExactlyTheWords) {
    std::string realtool = shared_dir() + "/realtool";
    if (!g_file_test((realtool + "/setup.sh").c_str(), G_FILE_TEST_EXISTS))
        GTEST_SKIP() << "the real tool is not there (" << realtool << "): no reader to check against";
    std::string tool;
    std::string installed = std::string(MESHCORE_BINARY_DIR) + "/realtool";
    // flock holds the lock while setup.sh runs, so test processes sharing this build directory
    // don't set up the same folder at once.
    ASSERT_TRUE(run_sync({"flock", std::string(MESHCORE_BINARY_DIR) + "/realtool.lock",
                          realtool + "/setup.sh", installed},
                         &tool));

    std::vector<std::vector<std::string>> lists = random_word_lists(4000);
    /* The commands the plugin writes, with texts as hostile as the cases
     * that were seen to split a line. */
    for (const char *text : {"a'|public pwn|'b", "hi'|msg bob secret for bob|'",
                             "it's | remove_channel 1 |'", "I'm here | back at 5", "don't|",
                             "#x'|public pwn|'"})
        lists.push_back({"public", text});
    // Filled in step with lines: carried[i] holds the words written on line i, and the results are
    // matched by that index alone.
    std::vector<std::vector<std::string>> carried;
    std::string lines;
    /* Lines in the old quoting (g_shell_quote, '\'' for a quote), which
     * only the stand-in's reader is checked on. */
    std::string old_lines;
    for (const auto &words : lists) {
        // The same filter as in the loop below, so both halves get the same number of lines in the
        // same order. It also keeps newlines out of the words, without which one list could take
        // up several lines and shift the results after it.
        if (carriage_of(words) != Carriage::SessionLine)
            continue;
        // For the words public and don't| this writes $$ 'public' 'don'\''t|'.
        std::string line = "$$";
        for (const std::string &word : words) {
            gchar *quoted = g_shell_quote(word.c_str());
            line += std::string(" ") + quoted;
            g_free(quoted);
        }
        old_lines += line + "\n";
    }
    int own_runs = 0;
    for (const auto &words : lists) {
        Carriage carriage = carriage_of(words);
        // No piece contains a NUL, so this verdict would mean that the generator or carriage_of
        // had changed.
        ASSERT_NE(carriage, Carriage::Impossible);
        if (carriage == Carriage::OwnRun) {
            ++own_runs;
            continue;
        }
        carried.push_back(words);
        lines += session_line(words) + "\n";
    }
    // Without these floors, a carriage_of that refused nearly everything would leave the
    // comparisons below passing on almost nothing.
    ASSERT_GT(carried.size(), 2000u) << "too few lines to say much";
    ASSERT_GT(own_runs, 100);

    gchar *dir = g_dir_make_tmp("session-line-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string folder = dir;
    g_free(dir);
    std::string input = folder + "/lines";
    std::string all = lines + old_lines;
    ASSERT_TRUE(g_file_set_contents(input.c_str(), all.data(), gssize(all.size()), nullptr));
    // Python searches these folders from left to right, so a module in shims is found before one
    // of the same name in the source trees.
    std::string python_path = installed + "/shims:" + installed + "/src/meshcore-cli/src:" +
                              installed + "/src/meshcore_py/src";
    std::string out;
    /* A home of its own: the tool's module reads ~/.config/meshcore. */
    bool ran = run_sync({"env", "HOME=" + folder, "PYTHONPATH=" + python_path, "/usr/bin/python3",
                         "-c", kReader, input},
                        &out);
    // Removed before the result is asserted, because a failing ASSERT returns from the test at
    // once.
    run_sync({"rm", "-rf", folder});
    ASSERT_TRUE(ran) << out;

    JsonParser *parser = json_parser_new();
    ASSERT_TRUE(json_parser_load_from_data(parser, out.c_str(), -1, nullptr)) << out.substr(0, 500);
    // Borrowed from the parser, like the objects and arrays taken from it below, so the parser
    // must live until the last comparison is done.
    JsonArray *read = json_node_get_array(json_parser_get_root(parser));
    // Two results for each carried list: first the session_line lines, then the old-quoting ones.
    ASSERT_EQ(json_array_get_length(read), carried.size() * 2);
    int wrong = 0;
    // Covers the first half of the results and gives up after ten failures, to keep the output
    // readable.
    for (guint i = 0; i < carried.size() && wrong < 10; ++i) {
        JsonObject *o = json_array_get_object_element(read, i);
        std::vector<std::string> words;
        // Null when the line was cut or doesn't start with $$. The list then stays empty and can't
        // equal carried[i], which has at least one word.
        JsonNode *words_node = json_object_get_member(o, "words");
        if (words_node && JSON_NODE_HOLDS_ARRAY(words_node)) {
            JsonArray *a = json_node_get_array(words_node);
            for (guint w = 0; w < json_array_get_length(a); ++w)
                words.push_back(json_array_get_string_element(a, w));
        }
        bool right = !json_object_get_boolean_member(o, "special") &&
                     json_object_get_int_member(o, "pieces") == 1 && words == carried[i];
        if (!right) {
            ++wrong;
            ADD_FAILURE() << "read otherwise: " << session_line(carried[i]);
        }
    }
    EXPECT_EQ(wrong, 0);

    /* The stand-in's reader, line by line, against the real one. */
    std::vector<std::string> sent;
    gchar **split_lines = g_strsplit(all.c_str(), "\n", -1);
    // The text ends in a newline, so g_strsplit leaves an empty string last, and the loop stops
    // there.
    for (gchar **l = split_lines; *l && **l; ++l)
        sent.push_back(*l);
    g_strfreev(split_lines);
    ASSERT_EQ(sent.size(), carried.size() * 2);
    int unlike = 0;
    int old_split = 0;
    // Runs over both halves, since the two readers must agree on badly cut lines as well as on
    // good ones.
    for (guint i = 0; i < sent.size() && unlike < 10; ++i) {
        JsonObject *o = json_array_get_object_element(read, i);
        std::string stripped = sim::python_strip(sent[i]);
        std::vector<std::string> pieces = sim::split_pipeline(stripped);
        JsonArray *real_pieces = json_object_get_array_member(o, "piece_texts");
        JsonArray *real_words = json_object_get_array_member(o, "piece_words");
        bool same = stripped == json_object_get_string_member(o, "stripped") &&
                    pieces.size() == json_array_get_length(real_pieces);
        for (guint p = 0; same && p < pieces.size(); ++p) {
            same = pieces[p] == json_array_get_string_element(real_pieces, p);
            // Drops the two characters of $$ just as the Python script does, so both sides split
            // the same text.
            auto words = sim::shlex_split(pieces[p].rfind("$$", 0) == 0 ? pieces[p].substr(2)
                                                                        : pieces[p]);
            JsonNode *real = json_array_get_element(real_words, p);
            if (!same || JSON_NODE_HOLDS_NULL(real) != !words) {
                same = false;
                break;
            }
            if (!words)
                continue;
            JsonArray *a = json_node_get_array(real);
            same = words->size() == json_array_get_length(a);
            for (guint w = 0; same && w < words->size(); ++w)
                same = (*words)[w] == json_array_get_string_element(a, w);
        }
        if (pieces.size() > 1)
            ++old_split;
        if (!same) {
            ++unlike;
            ADD_FAILURE() << "the stand-in reads otherwise: " << sent[i];
        }
    }
    g_object_unref(parser);
    EXPECT_EQ(unlike, 0);
    EXPECT_GT(old_split, 100) << "the old quoting's lines should have been cut";
}

} // namespace
