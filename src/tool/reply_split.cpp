/* One run of a chain of commands prints one JSON value per command, one after
 * another, each over one or several lines.  They are told apart by bracket
 * balance, counting only brackets outside strings. */
#include "tool.h"
#include "json/nesting.h"

namespace {

/* Where the value starting at `start` (an opening bracket) ends, one past
 * its closing bracket; npos when it is cut off. */
size_t end_of_value(const std::string &text, size_t start) {
    meshcore::json::Nesting nesting;
    for (size_t i = start; i < text.size(); ++i) {
        nesting.feed(text[i]);
        if (nesting.closed())
            return i + 1;
    }
    return std::string::npos;
}

/* The tool starts every value on a line of its own; a bracket inside a line
 * of text ("Error: [Errno 2] ...") is not one. */
bool opens_a_line(const std::string &text, size_t at) {
    while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
        --at;
    return at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r';
}

} // namespace

namespace meshcore {
namespace tool {

std::vector<std::string> split_replies(const char *output) {
    std::vector<std::string> replies;
    if (!output)
        return replies;
    const std::string text(output);
    size_t at = 0;
    while ((at = text.find_first_of("{[", at)) != std::string::npos) {
        if (!opens_a_line(text, at)) {
            at = text.find('\n', at);
            continue;
        }
        size_t end = end_of_value(text, at);
        if (end == std::string::npos)
            break;
        replies.push_back(text.substr(at, end - at));
        at = end;
    }
    return replies;
}

std::vector<std::string> split_chain_replies(const char *output,
                                             const std::vector<ReplyForm> &forms) {
    std::vector<std::string> replies = split_replies(output);
    if (replies.size() != forms.size())
        return {};
    for (std::size_t i = 0; i < forms.size(); ++i)
        if (replies[i][0] != (forms[i] == ReplyForm::Object ? '{' : '['))
            return {};
    return replies;
}

} // namespace tool
} // namespace meshcore
