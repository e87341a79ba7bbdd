// The upload commands' header reader: name lookup regardless of case, the plain-ASCII rule,
// percent-decoding and the UTF-8 check, one table of request headers and their outcome.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "attachments/header.h"

namespace {
namespace header_test {

using Headers = std::map<std::string, std::string>;

// One row of the table. The flag picks which side of the result the text is compared with, so a
// refusal's message is checked as strictly as a decoded value.
struct Case {
    std::string name;
    Headers headers;
    std::string asked;
    bool ok;
    std::string text;  // the decoded value, or the error
};

// The braces fill Case by position, so the order here must follow the order of its fields. The
// same holds for refuses below.
Case reads(std::string name, Headers headers, std::string asked, std::string value) {
    return {std::move(name), std::move(headers), std::move(asked), true, std::move(value)};
}
// The error is given whole, with the name spelled as it was asked for. "Missing header" covers an
// absent header and one holding raw bytes outside plain ASCII; "Invalid header" is for plain text
// whose decoded bytes are not UTF-8.
Case refuses(std::string name, Headers headers, std::string asked, std::string error) {
    return {std::move(name), std::move(headers), std::move(asked), false, std::move(error)};
}

TEST(AttachmentHeader, ReadsAndRefusesAsTheTableSays) {
    // Decoding is a single pass: in "%2541" the "%25" becomes "%" and the "41" behind it stays
    // text, giving "%41" and not "A". "r%C3" passes the ASCII rule but fails afterwards, because
    // 0xC3 opens a two-byte sequence that never gets its second byte. The NUL rows pass a length
    // of 3, since a string built from the bare literal would end at the zero byte.
    const std::vector<Case> cases = {
        reads("percent-encoded UTF-8", {{"attachment-name", "r%C3%A9sum%C3%A9.pdf"}}, "attachment-name",
              "r\xC3\xA9sum\xC3\xA9.pdf"),
        reads("lower-case hex digits", {{"attachment-name", "r%c3%a9sum%c3%a9.pdf"}}, "attachment-name",
              "r\xC3\xA9sum\xC3\xA9.pdf"),
        reads("plus kept", {{"attachment-name", "a+b.txt"}}, "attachment-name", "a+b.txt"),
        reads("lone percent kept", {{"attachment-name", "100%"}}, "attachment-name", "100%"),
        reads("percent with one hex digit kept", {{"attachment-name", "a%4"}}, "attachment-name", "a%4"),
        reads("percent with a non-hex digit kept", {{"attachment-name", "%4G%zz"}}, "attachment-name", "%4G%zz"),
        reads("decoded percent is not decoded again", {{"relative-path", "%2541"}}, "relative-path", "%41"),
        reads("encoded slash decodes", {{"relative-path", "docs%2Fa.txt"}}, "relative-path", "docs/a.txt"),
        reads("space and tab are plain", {{"attachment-name", "a b\tc"}}, "attachment-name", "a b\tc"),
        reads("empty value", {{"entry-kind", ""}}, "entry-kind", ""),
        reads("name in another case", {{"Conversation-ID", "c1"}}, "conversation-id", "c1"),
        reads("asked in another case", {{"conversation-id", "c1"}}, "CONVERSATION-ID", "c1"),
        reads("exact spelling wins", {{"Entry-Kind", "file"}, {"entry-kind", "dir"}}, "entry-kind", "dir"),
        refuses("absent", {{"attachment-id", "ab"}}, "conversation-id", "Missing header: conversation-id"),
        refuses("absent keeps the caller's spelling", {}, "Attachment-Name", "Missing header: Attachment-Name"),
        refuses("raw UTF-8", {{"attachment-name", "r\xC3\xA9sum\xC3\xA9.pdf"}}, "attachment-name",
                "Missing header: attachment-name"),
        refuses("control byte", {{"attachment-name", "a\nb"}}, "attachment-name", "Missing header: attachment-name"),
        refuses("DEL byte", {{"attachment-name", "a\x7F"}}, "attachment-name", "Missing header: attachment-name"),
        refuses("NUL byte", {{"attachment-name", std::string("a\0b", 3)}}, "attachment-name",
                "Missing header: attachment-name"),
        refuses("decodes to 0xFF", {{"attachment-name", "%FF"}}, "attachment-name", "Invalid header: attachment-name"),
        refuses("cut UTF-8 sequence", {{"attachment-name", "r%C3"}}, "attachment-name",
                "Invalid header: attachment-name"),
        refuses("encoded surrogate", {{"attachment-name", "%ED%A0%80"}}, "attachment-name",
                "Invalid header: attachment-name"),
        reads("encoded NUL is valid UTF-8", {{"attachment-name", "a%00b"}}, "attachment-name",
              std::string("a\0b", 3)),
    };
    // The rows are independent, and the trace puts the row's name into a failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = attachments::commands::header(c.headers, c.asked);
        // Stops the whole test on a wrong outcome, so a value that happens to read like the
        // expected error cannot pass the comparison below. The conditional reads only the side
        // that the result holds.
        ASSERT_EQ(got.ok(), c.ok) << (got ? *got : got.error());
        EXPECT_EQ(got ? *got : got.error(), c.text);
    }
}

}  // namespace header_test
}  // namespace
