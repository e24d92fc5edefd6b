// Escaping text from the file for where it goes on a page. Every text that
// comes from bix.db (nicks, stored times) passes one of these on its way out;
// nothing from the file is ever written raw.
#pragma once

#include <string>
#include <string_view>

namespace bix::web {

// For HTML text and for attribute values in double or single quotes: & < >
// " ' become character references; bytes that are not valid UTF-8 become
// U+FFFD, so the page stays valid UTF-8 whatever the file holds.
std::string EscapeHtml(std::string_view text);

// For one path segment of a URL: every byte other than A-Z a-z 0-9 - . _ ~
// percent-encoded (a "/" too, so a nick is always one segment).
std::string EncodePathSegment(std::string_view text);

// Whole numbers in comma groups: 1234567 -> "1,234,567", -1234 -> "-1,234".
std::string Grouped(int64_t v);
std::string Grouped(uint64_t v);

}  // namespace bix::web

namespace bix::web {

// A name from the file as plain text that cannot mislead: valid UTF-8, and
// every control or format character (the bidi overrides and isolates,
// zero-width characters, C0 and C1 controls, line separators) written out
// as "<U+202E>", so it neither reorders nor hides anything. Not escaped for
// HTML: pass it through EscapeHtml.
std::string VisibleName(std::string_view name);

// A name for HTML text: VisibleName, escaped, in a <bdi> so that
// right-to-left letters in it do not reorder the numbers around it.
std::string NameHtml(std::string_view name);

}  // namespace bix::web
