// The tree's own PDF 1.4 writer: one page model that collects drawing operators per page, a fixed
// layout for the report, and the serialisation of objects, cross-reference table and trailer.
#include "reports/pdf.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "reports/export.h"

namespace vantrel::reports {
namespace pdf {

namespace {

// Advance widths of Helvetica and Helvetica-Bold (standard Adobe metrics) for the WinAnsi bytes
// 32 to 255; 0 where WinAnsi has no character. A text is measured as the bytes it is drawn with,
// so a width is never smaller than what a viewer draws ("…" and "—" take 1000 units, a character
// WinAnsi lacks the width of the "?" that stands for it) and a cut text stays inside its column.
constexpr int kHelvetica[224] = {
     278,  278,  355,  556,  556,  889,  667,  191,  333,  333,  389,  584,  278,  333,  278,  278,  // 32-47
     556,  556,  556,  556,  556,  556,  556,  556,  556,  556,  278,  278,  584,  584,  584,  556,  // 48-63
    1015,  667,  667,  722,  722,  667,  611,  778,  722,  278,  500,  667,  556,  833,  722,  778,  // 64-79
     667,  778,  722,  667,  611,  722,  667,  944,  667,  667,  611,  278,  278,  278,  469,  556,  // 80-95
     333,  556,  556,  500,  556,  556,  278,  556,  556,  222,  222,  500,  222,  833,  556,  556,  // 96-111
     556,  556,  333,  500,  278,  556,  500,  722,  500,  500,  500,  334,  260,  334,  584,    0,  // 112-127
     556,    0,  222,  556,  333, 1000,  556,  556,  333, 1000,  667,  333, 1000,    0,  611,    0,  // 128-143
       0,  222,  222,  333,  333,  350,  556, 1000,  333, 1000,  500,  333,  944,    0,  500,  667,  // 144-159
     278,  333,  556,  556,  556,  556,  260,  556,  333,  737,  370,  556,  584,  333,  737,  333,  // 160-175
     400,  584,  333,  333,  333,  556,  537,  278,  333,  333,  365,  556,  834,  834,  834,  611,  // 176-191
     667,  667,  667,  667,  667,  667, 1000,  722,  667,  667,  667,  667,  278,  278,  278,  278,  // 192-207
     722,  722,  778,  778,  778,  778,  778,  584,  778,  722,  722,  722,  722,  667,  667,  611,  // 208-223
     556,  556,  556,  556,  556,  556,  889,  500,  556,  556,  556,  556,  278,  278,  278,  278,  // 224-239
     556,  556,  556,  556,  556,  556,  556,  584,  611,  556,  556,  556,  556,  500,  556,  500,  // 240-255
};
// Indexed by byte − 32 like kHelvetica; ByteUnits chooses this table for Font::F2.
constexpr int kHelveticaBold[224] = {
     278,  333,  474,  556,  556,  889,  722,  238,  333,  333,  389,  584,  278,  333,  278,  278,  // 32-47
     556,  556,  556,  556,  556,  556,  556,  556,  556,  556,  333,  333,  584,  584,  584,  611,  // 48-63
     975,  722,  722,  722,  722,  667,  611,  778,  722,  278,  556,  722,  611,  833,  722,  778,  // 64-79
     667,  778,  722,  667,  611,  722,  667,  944,  667,  667,  611,  333,  278,  333,  584,  556,  // 80-95
     333,  556,  611,  556,  611,  556,  333,  611,  611,  278,  278,  556,  278,  889,  611,  611,  // 96-111
     611,  611,  389,  556,  333,  611,  556,  778,  556,  556,  500,  389,  280,  389,  584,    0,  // 112-127
     556,    0,  278,  556,  500, 1000,  556,  556,  333, 1000,  667,  333, 1000,    0,  611,    0,  // 128-143
       0,  278,  278,  500,  500,  350,  556, 1000,  333, 1000,  556,  333,  944,    0,  500,  667,  // 144-159
     278,  333,  556,  556,  556,  556,  280,  556,  333,  737,  370,  556,  584,  333,  737,  333,  // 160-175
     400,  584,  333,  333,  333,  611,  556,  278,  333,  333,  365,  556,  834,  834,  834,  611,  // 176-191
     722,  722,  722,  722,  722,  722, 1000,  722,  667,  667,  667,  667,  278,  278,  278,  278,  // 192-207
     722,  722,  778,  778,  778,  778,  778,  584,  778,  722,  722,  722,  722,  667,  667,  611,  // 208-223
     556,  556,  556,  556,  556,  556,  889,  556,  556,  556,  556,  556,  278,  278,  278,  278,  // 224-239
     611,  611,  611,  611,  611,  611,  611,  584,  611,  611,  611,  611,  611,  556,  611,  556,  // 240-255
};
// Control bytes and the gaps of WinAnsi draw nothing visible; they are measured generously.
constexpr int kUndrawnWidth = 556;
// The WinAnsi byte that truncateToWidth uses to measure the ellipsis it appends.
constexpr unsigned char kEllipsisByte = 133;
// The text that truncateToWidth appends after a cut prefix; its width is counted with
// kEllipsisByte.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A per-thread count of code points measured by RuneUnits; measuredCodePoints reads this thread's
// value.
thread_local uint64_t measured = 0;

// A code point below 0x100 keeps its value as the byte. A fixed set of higher code points maps
// into bytes 128 to 155, and any other becomes "?", which is what the PDF then draws.
unsigned char WinAnsiByte(char32_t r) {
  if (r < 0x100) return static_cast<unsigned char>(r);
  switch (r) {
    case 0x20AC: return 128;
    case 0x201A: return 130;
    case 0x201E: return 132;
    case 0x2026: return 133;
    case 0x2020: return 134;
    case 0x2021: return 135;
    case 0x2030: return 137;
    case 0x2039: return 139;
    case 0x2018: return 145;
    case 0x2019: return 146;
    case 0x201C: return 147;
    case 0x201D: return 148;
    case 0x2022: return 149;
    case 0x2013: return 150;
    case 0x2014: return 151;
    case 0x203A: return 155;
    default: return '?';
  }
}

// Bytes below 32 and table entries of 0 take kUndrawnWidth; every other byte reads the font's
// table at byte − 32.
int ByteUnits(unsigned char b, Font font) {
  if (b < 32) return kUndrawnWidth;
  const int w = (font == Font::F2 ? kHelveticaBold : kHelvetica)[b - 32];
  return w == 0 ? kUndrawnWidth : w;
}

// Measures a code point by the byte it will be drawn as, and counts each call in measured.
int RuneUnits(char32_t r, Font font) {
  ++measured;
  return ByteUnits(WinAnsiByte(r), font);
}

// Widths are in thousandths of the font size: 556 units at 10 pt give 5.56 pt.
double Scale(int64_t units, double size) { return static_cast<double>(units) * size / 1000; }

}  // namespace

uint64_t measuredCodePoints() { return measured; }

// A decode of size 0 still advances one byte, so the loop ends on any input. The sum stays in
// integer units until the single Scale at the end.
double textWidth(std::string_view text, Font font, double size) {
  int64_t units = 0;
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    units += RuneUnits(r.rune, font);
    text.remove_prefix(r.size == 0 ? 1 : r.size);
  }
  return Scale(units, size);
}

// Splits on runs of space, tab and newline only; leading, trailing and repeated separators yield
// no empty words.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Greedy: each word joins the current line while the joined text still fits maxWidth. A single
// word wider than maxWidth stays whole on its own line. Blank text gives one empty line, so a
// caller still draws one line.
std::vector<std::string> wrapText(std::string_view text, Font font, double size, double maxWidth) {
  std::vector<std::string> words = splitWords(text);
  if (words.empty()) return {""};
  std::vector<std::string> lines;
  std::string line = words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    std::string candidate = line + " " + words[i];
    if (textWidth(candidate, font, size) <= maxWidth) {
      line = std::move(candidate);
    } else {
      lines.push_back(std::move(line));
      line = words[i];
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

// Returns the text unchanged when it fits. Otherwise it returns the longest prefix that fits
// together with the ellipsis, cut at code-point boundaries.
std::string truncateToWidth(std::string_view text, Font font, double size, double maxWidth) {
  // One pass: the widths of all prefixes grow with their length, so the longest prefix that fits
  // with the ellipsis is found by summing once, instead of measuring every prefix anew.
  std::vector<size_t> ends;  // byte end of the first n code points, n from 1
  // units[k] is the width of the first k + 1 code points, matching ends[k].
  std::vector<int64_t> units;
  int64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    DecodedRune r = DecodeRune(rest);
    size_t size_ = r.size == 0 ? 1 : r.size;
    total += RuneUnits(r.rune, font);
    rest.remove_prefix(size_);
    ends.push_back(text.size() - rest.size());
    units.push_back(total);
  }
  if (Scale(total, size) <= maxWidth) return std::string(text);
  // Reached only when even an empty text is too wide, which means a negative maxWidth.
  if (ends.empty()) return std::string(kEllipsis);
  const double ellipsis = Scale(ByteUnits(kEllipsisByte, font), size);
  // Tries prefixes from one code point short of the whole text down to one, so "Auftrag" with 7
  // code points tries 6 down to 1. If none fits, the result is the ellipsis alone.
  for (size_t n = ends.size() - 1; n >= 1; --n) {
    if (Scale(units[n - 1], size) + ellipsis <= maxWidth) {
      return std::string(text.substr(0, ends[n - 1])) + std::string(kEllipsis);
    }
  }
  return std::string(kEllipsis);
}

// Finds a cap so that the capped widths fill the available space. Columns are taken from narrowest
// up, and each one narrower than an equal share of what remains keeps its width. The first wider
// one sets the cap to that share. Example: available 100 with natural widths 10, 50 and 80: the
// first share is 33.3 and 10 keeps its width; the next share is 45, and 50 exceeds it, so the cap
// is 45 and the widths become 10, 45 and 45.
double findWidthCap(const std::vector<double>& natural, double available, double sum) {
  if (available >= sum) return available;
  std::vector<double> sorted = natural;
  std::sort(sorted.begin(), sorted.end());
  double remainder = available;
  size_t n = sorted.size();
  for (size_t i = 0; i < n; ++i) {
    double share = remainder / static_cast<double>(n - i);
    if (sorted[i] > share) return share;
    remainder -= sorted[i];
  }
  return available;
}

// A column's natural width is the wider of its bold header and its widest regular cell at 8 pt;
// cells past the header count are ignored.
std::vector<Column> measureColumns(const std::vector<std::string>& columns,
                                   const std::vector<std::vector<std::string>>& rows) {
  size_t n = columns.size();
  std::vector<double> natural(n);
  for (size_t j = 0; j < n; ++j) natural[j] = textWidth(columns[j], Font::F2, 8);
  for (const auto& row : rows) {
    for (size_t j = 0; j < n && j < row.size(); ++j) natural[j] = std::max(natural[j], textWidth(row[j], Font::F1, 8));
  }
  // The 499 pt text width less an 8 pt gap between neighbouring columns: nine columns leave 435
  // pt.
  double available = 499 - 8 * (static_cast<double>(n) - 1);
  double sum = 0;
  for (double w : natural) sum += w;
  double cap = findWidthCap(natural, available, sum);
  std::vector<Column> out(n);
  for (size_t j = 0; j < n; ++j) {
    // Only columns wider than the cap are narrowed, and truncateToWidth later cuts their cells.
    // Each offset adds the previous width plus the gap.
    out[j].Width = std::min(natural[j], cap);
    out[j].Offset = j == 0 ? 0 : out[j - 1].Offset + out[j - 1].Width + 8;
  }
  return out;
}

// Maps each code point to its WinAnsi byte and escapes the three bytes that PDF literal strings
// treat specially.
std::string escapePDFString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    size_t size = r.size == 0 ? 1 : r.size;
    // An invalid byte decodes as U+FFFD of length 1, which WinAnsi cannot show either.
    unsigned char b = WinAnsiByte(r.rune);
    if (b == '\\' || b == '(' || b == ')') out.push_back('\\');
    out.push_back(static_cast<char>(b));
    text.remove_prefix(size);
  }
  return out;
}

namespace {

// A4 in points. The text block runs from 48 to 547 across, so kTextWidth equals kRight − kLeft,
// and from 794 down to a bottom margin at 72.
constexpr double kPageWidth = 595;
constexpr double kPageHeight = 842;
constexpr double kLeft = 48;
constexpr double kRight = 547;
constexpr double kTop = 794;
constexpr double kBottom = 72;
constexpr double kTextWidth = 499;

const char* FontName(Font f) { return f == Font::F1 ? "F1" : "F2"; }

// Collects one content stream per page and keeps a baseline y that moves down the page. The only
// page break is ensureSpace, which the draw calls run before they write. Objects are numbered 1
// for the catalogue, 2 for the page tree, 3 and 4 for the fonts, then 5 + 2k for page k and 6 + 2k
// for its content.
class pdfDocument {
 public:
  // A document always has at least one page, even for an empty report.
  pdfDocument() { beginPage(); }

  void beginPage() {
    pages_.emplace_back();
    y_ = kTop;
  }
  // Moves the cursor only; space added at the foot of a page does not start a new page by itself.
  void addSpace(double points) { y_ -= points; }
  // Starts a new page when the next height would cross the bottom margin; the old page is kept as
  // it is.
  void ensureSpace(double height) {
    if (y_ - height < kBottom) beginPage();
  }
  double y() const { return y_; }
  void setY(double y) { y_ = y; }

  // Writes at the current baseline, then moves down by size + 3, so 9.5 pt text advances 12.5 pt.
  void drawText(std::string_view text, Font font, double size, double indent) {
    ensureSpace(size + 2);
    fmt::format_to(std::back_inserter(pages_.back()), "BT /{} {:.1f} Tf {:.1f} {:.1f} Td ({}) Tj ET\n",
                   FontName(font), size, kLeft + indent, y_, escapePDFString(text));
    y_ -= size + 3;
  }
  // Sets the stroke gray and line width, draws across the text block at y, then moves down 8 pt.
  void drawRule(double lineWidth, double gray) {
    ensureSpace(6);
    fmt::format_to(std::back_inserter(pages_.back()), "{:.2f} G {:.2f} w {:.1f} {:.1f} m {:.1f} {:.1f} l S\n", gray,
                   lineWidth, kLeft, y_, kRight, y_);
    y_ -= 8;
  }

  // Objects must be appended in rising number order, because offsets is filled in call order and
  // written as cross-reference entries 1 onward.
  std::string bytes() const {
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    auto object = [&](std::string body) {
      offsets.push_back(out.size());
      out += body;
    };
    size_t pages = pages_.size();
    std::string kids;
    for (size_t k = 0; k < pages; ++k) {
      if (k > 0) kids.push_back(' ');
      // Page k is object 5 + 2k, matching the numbering in the loop below.
      kids += fmt::format("{} 0 R", 5 + 2 * k);
    }
    object("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    object(fmt::format("2 0 obj\n<< /Type /Pages /Count {} /Kids [{}] >>\nendobj\n", pages, kids));
    object("3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>\nendobj\n");
    object("4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>\nendobj\n");
    for (size_t k = 0; k < pages; ++k) {
      object(fmt::format("{} 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.0f} {:.0f}] /Resources << /Font << "
                         "/F1 3 0 R /F2 4 0 R >> >> /Contents {} 0 R >>\nendobj\n",
                         5 + 2 * k, kPageWidth, kPageHeight, 6 + 2 * k));
      const std::string& content = pages_[k];
      // The content object is written by hand but records its offset the same way object does.
      offsets.push_back(out.size());
      // Length counts the content plus the newline written before endstream.
      out += fmt::format("{} 0 obj\n<< /Length {} >>\nstream\n", 6 + 2 * k, content.size() + 1);
      out += content;
      out += "\nendstream\nendobj\n";
    }
    size_t xref = out.size();
    // Covers objects 0 to 4 + 2 × pages: two pages give 9 entries, with entry 0 as the free head.
    size_t count = 5 + 2 * pages;
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", count);
    // Each entry is exactly 20 bytes with a ten-digit offset, as the cross-reference format
    // requires.
    for (size_t offset : offsets) out += fmt::format("{:010d} 00000 n \n", offset);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", count, xref);
    return out;
  }

 private:
  std::vector<std::string> pages_;
  double y_ = kTop;
};

// Writes the title, the wrapped description, the period line and the generation line, closed by a
// dark rule.
void writePDFHeader(pdfDocument& doc, const Report& report) {
  doc.drawText(report.Title, Font::F2, 18, 0);
  doc.addSpace(2);
  for (const auto& line : wrapText(report.Description, Font::F1, 9.5, kTextWidth)) doc.drawText(line, Font::F1, 9.5, 0);
  doc.addSpace(4);
  // A range prints both ends; a point-in-time report, whose ends are equal, prints only the state
  // date.
  if (report.PeriodFrom.Before(report.PeriodTo)) {
    doc.drawText("Zeitraum: " + FormatTimestamp(report.PeriodFrom) + " bis " + FormatTimestamp(report.PeriodTo),
                 Font::F1, 9.5, 0);
  } else {
    doc.drawText("Zustand zum " + FormatTimestamp(report.PeriodTo), Font::F1, 9.5, 0);
  }
  std::string generated = "Erzeugt am " + FormatTimestamp(report.GeneratedAt);
  if (!report.GeneratedBy.empty()) generated += " von " + report.GeneratedBy;
  doc.drawText(generated, Font::F1, 9.5, 0);
  doc.addSpace(4);
  doc.drawRule(1, 0.3);
}

// Label and value share one baseline. The label is cut to 252 pt at the left, the value is drawn
// at 260 pt, and the cursor then returns to where the label line left it. The 13.5 pt reserved
// first keeps both on the same page.
void writePDFMetrics(pdfDocument& doc, const std::vector<Metric>& metrics) {
  for (const auto& m : metrics) {
    doc.ensureSpace(13.5);
    double baseline = doc.y();
    doc.drawText(truncateToWidth(m.Label, Font::F1, 9.5, 252), Font::F1, 9.5, 0);
    double following = doc.y();
    doc.setY(baseline);
    doc.drawText(m.Display(), Font::F2, 9.5, 260);
    doc.setY(following);
    // The reason is shown beneath the value only for an unknown metric, wrapped to the 239 pt left
    // after the 260 pt indent.
    if (!m.IsKnown && !m.UnknownReason.empty()) {
      for (const auto& line : wrapText(m.UnknownReason, Font::F1, 8.5, 239)) doc.drawText(line, Font::F1, 8.5, 260);
    }
  }
}

void writePDFTable(pdfDocument& doc, const Table& table) {
  doc.addSpace(6);
  doc.drawText(table.Title, Font::F2, 10, 0);
  doc.addSpace(2);
  // An empty table shows its notice instead of a header row.
  if (table.Rows.empty()) {
    doc.drawText(emptyNoticeOf(table), Font::F1, 9.5, 8);
    return;
  }
  std::vector<Column> columns = measureColumns(table.Columns, table.Rows);
  // After the header baseline, the 11 pt step, the rule's 8 pt and the first row's 12 pt check
  // need 31 pt. Reserving 33 pt therefore keeps the header, the rule and the first row on one
  // page.
  doc.ensureSpace(33);
  double baseline = doc.y();
  for (size_t j = 0; j < columns.size(); ++j) {
    doc.setY(baseline);
    doc.drawText(truncateToWidth(table.Columns[j], Font::F2, 8, columns[j].Width), Font::F2, 8, columns[j].Offset);
  }
  doc.setY(baseline - 11);
  doc.drawRule(0.5, 0.6);
  static const std::string kEmpty;
  // Each row reserves 12 pt before its cells, so all cells of a row land on one page. Missing
  // cells print empty, and cells beyond the header count are dropped.
  for (const auto& row : table.Rows) {
    doc.ensureSpace(12);
    double rowBaseline = doc.y();
    for (size_t j = 0; j < columns.size(); ++j) {
      doc.setY(rowBaseline);
      const std::string& cell = j < row.size() ? row[j] : kEmpty;
      doc.drawText(truncateToWidth(cell, Font::F1, 8, columns[j].Width), Font::F1, 8, columns[j].Offset);
    }
    doc.setY(rowBaseline - 11);
  }
}

// Each section starts 8 pt below the previous content, with its title in bold 13 pt.
void writePDFSection(pdfDocument& doc, const Section& section) {
  doc.addSpace(8);
  doc.drawText(section.Title, Font::F2, 13, 0);
  if (!section.Description.empty()) {
    for (const auto& line : wrapText(section.Description, Font::F1, 9.5, kTextWidth)) {
      doc.drawText(line, Font::F1, 9.5, 0);
    }
  }
  doc.addSpace(4);
  writePDFMetrics(doc, section.Metrics);
  for (const auto& t : section.Tables) writePDFTable(doc, t);
}

// The notes follow a thin rule under one heading. Each note's first wrapped line gets a marker
// prefix and its continuation lines two spaces. Wrapping to 487 pt keeps a prefixed line inside
// the 499 pt block.
void writePDFNotes(pdfDocument& doc, const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  doc.addSpace(10);
  doc.drawRule(0.5, 0.6);
  doc.drawText("Hinweise", Font::F2, 10.5, 0);
  doc.addSpace(2);
  for (const auto& note : notes) {
    bool first = true;
    for (const auto& line : wrapText(note, Font::F1, 9, 487)) {
      doc.drawText((first ? "\xE2\x80\x93 " : "  ") + line, Font::F1, 9, 0);
      first = false;
    }
  }
}

}  // namespace
}  // namespace pdf

// Lays out the header, the sections and the notes in report order, then hands the whole file to
// the writer in one call and returns its status.
Status WritePDF(const Writer& w, const Report& report) {
  pdf::pdfDocument doc;
  pdf::writePDFHeader(doc, report);
  for (const auto& s : report.Sections) pdf::writePDFSection(doc, s);
  pdf::writePDFNotes(doc, report.Notes);
  return w(doc.bytes());
}

}  // namespace vantrel::reports
