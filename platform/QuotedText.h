#pragma once

#include <cstddef>
#include <string>

// How much of a foreign text a message quotes: enough to recognise it.
inline constexpr std::size_t kQuotedBytes = 100;

// `text` made safe to quote inside a one-line message: printable ASCII stays
// as it is, a backslash is doubled, line ends and tabs become \n, \r and \t,
// every other byte \xHH (so neither line ends nor terminal escapes pass
// through), and only the first kQuotedBytes bytes are kept, "..." marking the cut.
std::string QuotedText(const std::string& text);

// `text` made safe to show on a terminal: control characters (C0, DEL, and
// C1 in UTF-8) and bytes that are not UTF-8 become \n, \r, \t or \xHH, as
// QuotedText writes them; everything else, backslashes and other languages'
// letters included, stays as it is, and nothing is cut.
std::string ShownText(const std::string& text);
