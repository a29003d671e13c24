// The pieces of the PDF writer that tests look at directly: text measurement with the standard
// Helvetica and Helvetica-Bold metrics, wrapping, truncation, column widths and the WinAnsi mapping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::reports::pdf {

// "F1" is Helvetica, "F2" Helvetica-Bold.
enum class Font { F1, F2 };

// The width of the text as drawn: each character by the advance width, in the font, of the WinAnsi
// byte it is written as ("?" for what WinAnsi cannot show).
double textWidth(std::string_view text, Font font, double size);
std::vector<std::string> splitWords(std::string_view text);
std::vector<std::string> wrapText(std::string_view text, Font font, double size, double maxWidth);
// The text, or its longest prefix that fits with "…" appended, or "…" alone. Costs time linear in
// the text's length.
std::string truncateToWidth(std::string_view text, Font font, double size, double maxWidth);

struct Column {
  double Offset = 0;
  double Width = 0;
};
std::vector<Column> measureColumns(const std::vector<std::string>& columns,
                                   const std::vector<std::vector<std::string>>& rows);
double findWidthCap(const std::vector<double>& natural, double available, double sum);

// UTF-8 to WinAnsi bytes ("?" for what WinAnsi cannot show), then "\", "(" and ")" escaped.
std::string escapePDFString(std::string_view text);

// The code points measured by this thread so far; lets tests see how much work a call did.
uint64_t measuredCodePoints();

}  // namespace vantrel::reports::pdf
