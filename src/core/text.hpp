#pragma once
// Small text helpers shared by every module.
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string trimSpace(std::string_view s);
// Removes every trailing "/" (not only one).
std::string trimTrailingSlashes(std::string_view s);
std::string toUpperASCII(std::string_view s);
std::string toLowerASCII(std::string_view s);
// Every letter of UTF-8 text in upper case, by the simple (one code point
// for one) mapping of the Unicode Character Database: "são-paulo" gives
// "SÃO-PAULO", while ß, which has no such mapping, stays as it is. Bytes
// that are not UTF-8 stay as they are.
std::string toUpper(std::string_view s);
// The text with every control character but tab and line feed written as a
// visible escape (\x1b, \r, \u0085, ...), for an error that goes to the
// player's console: a text from a backend must not drive the terminal.
// Errors may span several lines, so line feeds stay.
std::string visibleControls(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// Position of the first occurrence of `needle`, ignoring the case of A-Z.
std::string_view::size_type findFoldASCII(std::string_view hay, std::string_view needle);
bool startsWith(std::string_view s, std::string_view prefix);

// Double-quoted with backslash escapes, as a command line tool shows a value
// (printable Unicode kept, invalid UTF-8 as \x escapes).
std::string quote(std::string_view s);

// Shortest text that reads back to the same double, with an exponent
// (at least two digits) from 1e6 upward and below 1e-4: 1e+06, 0.0001, 1e-05.
std::string formatShortestG(double v);

std::string joinArgs(const std::vector<std::string>& argv);

}  // namespace qv
