/* The typed member readers every reply goes through: a member of the wrong
 * JSON type (which any peer can put into a reply) reads as "not found" or as
 * json-glib's own conversions, never as a critical or a wrong value. */
#include "host_test.h"
#include "json/json.h"
#include "json/json_probe.h"

#include <cmath>
#include <string>

namespace {

struct MemberCase {
    const char *name;
    const char *value; /* the JSON of member "m"; NULL for no member */
    const char *string;
    bool integer_found;
    gint64 integer_or;   /* fallback 7 */
    double number_or;    /* fallback 7.5 */
    gboolean boolean_or; /* fallback TRUE */
    gint64 coerced_integer; /* fallback 7 */
    double coerced_number;  /* fallback 7.5 */
};

void PrintTo(const MemberCase &c, std::ostream *os) {
    *os << c.name;
}

const MemberCase kMembers[] = {
    {"Missing", nullptr, nullptr, false, 7, 7.5, TRUE, 7, 7.5},
    {"Null", "null", nullptr, false, 7, 7.5, TRUE, 0, 0.0},
    {"String", "\"52\"", "52", false, 7, 7.5, TRUE, 0, 0.0},
    {"Integer", "52", nullptr, true, 52, 52.0, TRUE, 52, 52.0},
    {"NegativeInteger", "-1", nullptr, true, -1, -1.0, TRUE, -1, -1.0},
    {"WholeDouble", "52.0", nullptr, false, 7, 52.0, TRUE, 52, 52.0},
    {"Fraction", "-3.75", nullptr, false, 7, -3.75, TRUE, -3, -3.75},
    {"DoubleBeyondAnInteger", "1e300", nullptr, false, 7, 1e300, TRUE, 0, 1e300},
    {"False", "false", nullptr, false, 7, 7.5, FALSE, 0, 0.0},
    {"True", "true", nullptr, false, 7, 7.5, TRUE, 1, 1.0},
    {"Object", "{\"a\": 1}", nullptr, false, 7, 7.5, TRUE, 0, 0.0},
    {"Array", "[1]", nullptr, false, 7, 7.5, TRUE, 0, 0.0},
};

/* json-glib's accessors raise a critical for a member of the wrong kind;
 * here one ends the test. */
class CriticalsFatal {
protected:
    CriticalsFatal() : previous_(g_log_set_always_fatal(GLogLevelFlags(
                           G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_FATAL_MASK))) {}
    ~CriticalsFatal() { g_log_set_always_fatal(previous_); }

private:
    GLogLevelFlags previous_;
};

class MemberReaders : public testing::TestWithParam<MemberCase>, CriticalsFatal {};
class NoObject : public testing::Test, CriticalsFatal {};

TEST_P(MemberReaders, ReadEachTypeAsDeclared) {
    const MemberCase &c = GetParam();
    std::string text = c.value ? std::string("{\"m\": ") + c.value + "}" : "{\"other\": 1}";
    meshcore::GObjectPtr<JsonParser> parser = meshcore::json::parse(text.c_str(), nullptr);
    JsonObject *object = meshcore::json::root_object(parser.get());
    ASSERT_NE(object, nullptr) << text;

    const char *string = meshcore::json::string_member(object, "m");
    EXPECT_STREQ(string, c.string);
    gint64 found = -99;
    EXPECT_EQ(meshcore::json::find_integer_member(object, "m", &found), c.integer_found);
    EXPECT_EQ(found, c.integer_found ? c.integer_or : -99) << "untouched unless found";
    EXPECT_EQ(meshcore::json::integer_member_or(object, "m", 7), c.integer_or);
    EXPECT_DOUBLE_EQ(meshcore::json::number_member_or(object, "m", 7.5), c.number_or);
    EXPECT_EQ(meshcore::json::boolean_member_or(object, "m", TRUE), c.boolean_or);
    EXPECT_EQ(meshcore::json::coerced_integer_member(object, "m", 7), c.coerced_integer);
    EXPECT_DOUBLE_EQ(meshcore::json::coerced_number_member(object, "m", 7.5), c.coerced_number);
    EXPECT_EQ(meshcore::json::object_member(object, "m") != nullptr,
              c.value && c.value[0] == '{');
    EXPECT_EQ(meshcore::json::array_member(object, "m") != nullptr, c.value && c.value[0] == '[');
}

INSTANTIATE_TEST_SUITE_P(Types, MemberReaders, testing::ValuesIn(kMembers),
                         [](const testing::TestParamInfo<MemberCase> &info) {
                             return std::string(info.param.name);
                         });

/* A NUL escape would end json-glib's C string and cut a peer's text short. */
TEST(JsonParse, NulEscapeDoesNotCutAString) {
    meshcore::GObjectPtr<JsonParser> parser =
        meshcore::json::parse("{\"text\": \"a\\u0000b\"}", nullptr);
    const char *text =
        meshcore::json::string_member(meshcore::json::root_object(parser.get()), "text");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "a\xef\xbf\xbd" "b");
}

/* Readers of a reply that is no object at all find nothing. */
TEST_F(NoObject, FindsNothing) {
    for (const char *text : {"[1, 2]", "52", "not json", ""}) {
        meshcore::GObjectPtr<JsonParser> parser = meshcore::json::parse(text, nullptr);
        JsonObject *object = meshcore::json::root_object(parser.get());
        EXPECT_EQ(object, nullptr) << text;
        EXPECT_EQ(meshcore::json::string_member(object, "m"), nullptr);
        EXPECT_EQ(meshcore::json::integer_member_or(object, "m", 3), 3);
        EXPECT_EQ(meshcore::json::coerced_integer_member(object, "m", 3), 3);
    }
}

struct SuccessCase {
    const char *text;
    bool success;
};

TEST(ReplyIsSuccess, OnlyAnObjectWithoutError) {
    const SuccessCase cases[] = {
        {"{\"name\": \"x\"}", true}, {"{}", true},           {"{\"error\": \"no\"}", false},
        {"{\"error\": null}", false}, {"[]", false},          {"Error: port", false},
        {"", false},                  {nullptr, false},
    };
    for (const SuccessCase &c : cases)
        EXPECT_EQ(meshcore::json::reply_is_success(c.text), c.success)
            << (c.text ? c.text : "(null)");
}

} // namespace
