// Text a model wrote (titles, descriptions, requests, change summaries) in the Markdown of entry
// and activity files, which live in the user's folder and are opened in any Markdown viewer. It is
// written as plain text: it never begins a heading, list, quote or fence line of the file, and no
// link, image, autolink or HTML of its own becomes live, so a viewer shows the words and loads
// nothing. The readers give back the text as written before.
//
// Thread-safety: pure functions on values the caller owns.
#pragma once

#include <string>
#include <string_view>

namespace activity_capture::plain_text {

// The text with a backslash before each '[', ']' and '<', before a backslash that stands before
// ASCII punctuation, and before a mark that would open a block at the start of the text ('#',
// '>', '-', '+', '*', '=', '_', '|', '`', '~', or the '.' or ')' after leading digits). Text
// without those characters is returned as it is.
std::string written(std::string_view text);

// The inverse of `written`, and how Markdown shows an escape: a backslash before ASCII
// punctuation gives that punctuation; any other backslash stays.
std::string read(std::string_view text);

// A name written into a line that separates its fields with " · " (the path and the change label
// of an entry's file heading, the paths of a request line): `written`, and besides every
// backslash doubled, every '&' escaped, and each middle dot (U+00B7), line feed and carriage
// return written as the character reference "&#183;", "&#10;" or "&#13;". So the line's own
// separators are the only " · " on it, the name never ends the line, and a viewer still shows the
// name as it is. A file name the agent chose is one such name.
std::string written_field(std::string_view text);

// The inverse of `written_field`: a backslash before ASCII punctuation gives that punctuation, and
// the three character references give their characters; anything else stays as it is.
std::string read_field(std::string_view text);

}  // namespace activity_capture::plain_text
