/*
 * Tests the PDF writer at two levels: unit tests call the measurement, wrapping, truncation,
 * column and escaping helpers directly, and end-to-end tests render whole reports. Render drives
 * WritePDF through an in-memory sink, and Base supplies a fixed report that each test then
 * changes. The PDFToolTest fixture saves the rendered bytes into a per-test temporary directory.
 * Its tests then run the external pdftotext, pdfinfo, pdffonts, qpdf and pdftoppm commands through
 * ShellOutput and check what a viewer actually draws.
 */
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "reports/export.h"
#include "reports/pdf.h"
#include "testing/shell_output.h"

namespace vantrel::reports {
namespace {

using pdf::Font;
using vantrel::testing::ShellOutput;

// The sink counts its calls, and the test expects exactly one, so WritePDF must hand over the
// whole file in a single write. A failure only marks the test through EXPECT, so the bytes are
// still returned.
std::string Render(const Report& r) {
  std::string out;
  int calls = 0;
  Status st = WritePDF(
      [&](std::string_view data) -> Status {
        ++calls;
        out.append(data);
        return Ok();
      },
      r);
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 1);
  return out;
}

// PeriodFrom equals PeriodTo here, so the header shows a single "Zustand zum" line. The tool test
// sets an earlier PeriodFrom and expects a "Zeitraum:" line instead. The title's "ä" checks the
// WinAnsi byte E4 in the content stream.
Report Base() {
  Report r;
  r.Type = "repository_capacity";
  r.Title = "Bericht Repository-Kapazität";
  r.Description = "Belegung, Zustand und Löschschutz aller Repositories.";
  r.PeriodFrom = r.PeriodTo = Time::FromCivil(2024, 5, 2, 7, 8, 9);
  r.GeneratedAt = r.PeriodTo;
  return r;
}

TEST(PDFTest, ShortReportIsOnePageWithTheFixedObjects) {
  std::string file = Render(Base());
  // The header is 9 bytes plus 6 bytes (the binary-marker comment), so object 1 starts at byte 15,
  // as the first xref entry checked below expects.
  EXPECT_TRUE(file.starts_with("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"));
  // The object numbers are fixed: catalog 1, pages 2, fonts 3 and 4, page 5, contents 6. Counting
  // object 0, the xref has 7 entries and /Size is 7.
  EXPECT_NE(file.find("2 0 obj\n<< /Type /Pages /Count 1 /Kids [5 0 R] >>\nendobj\n"), std::string::npos);
  EXPECT_NE(file.find("/MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents 6 0 R"),
            std::string::npos);
  EXPECT_NE(file.find("xref\n0 7\n0000000000 65535 f \n0000000015 00000 n \n"), std::string::npos);
  EXPECT_NE(file.find("trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n"), std::string::npos);
  EXPECT_TRUE(file.ends_with("\n%%EOF\n"));
  // The left margin is 48, and the rule runs to 547, which is 595 - 48. That gives the 499-point
  // content width that measureColumns fills below.
  EXPECT_NE(file.find("BT /F2 18.0 Tf 48.0 794.0 Td (Bericht Repository-Kapazit\xE4t) Tj ET\n"
                      "BT /F1 9.5 Tf 48.0 771.0 Td (Belegung, Zustand und L\xF6schschutz aller Repositories.) Tj ET\n"
                      "BT /F1 9.5 Tf 48.0 754.5 Td (Zustand zum 2024-05-02 07:08:09 UTC) Tj ET\n"
                      "BT /F1 9.5 Tf 48.0 742.0 Td (Erzeugt am 2024-05-02 07:08:09 UTC) Tj ET\n"
                      "0.30 G 1.00 w 48.0 725.5 m 547.0 725.5 l S\n"),
            std::string::npos);
  // A report without notes gets no notes heading at all.
  EXPECT_EQ(file.find("Hinweise"), std::string::npos);
  // The stream length counts the line break before "endstream".
  size_t stream = file.find("stream\n") + 7;
  size_t end = file.find("\nendstream");
  // std::stoul stops at the first non-digit, so only the number after "/Length " is parsed.
  size_t length = std::stoul(file.substr(file.find("/Length ") + 8));
  EXPECT_EQ(length, end - stream + 1);
}

TEST(PDFTest, TextMappingAndEscaping) {
  // Only the backslash and both parentheses are escaped, each with a backslash.
  EXPECT_EQ(pdf::escapePDFString("(a)\\b"), "\\(a\\)\\\\b");
  // Latin-1 letters become the single byte of the same value.
  EXPECT_EQ(pdf::escapePDFString("äöüß"), "\xE4\xF6\xFC\xDF");
  EXPECT_EQ(pdf::escapePDFString("€–—…„“"), "\x80\x96\x97\x85\x84\x93");
  EXPECT_EQ(pdf::escapePDFString("Жи中\xFFŒ™"), "??????");
  // Widths of the glyphs drawn: the bytes after the mapping, in the font drawn with.
  EXPECT_DOUBLE_EQ(pdf::textWidth("'`", Font::F1, 1000), 191 + 333);
  // Each width is the glyph's advance in thousandths of an em times the size. At 1000 pt, the
  // advance units are the result.
  EXPECT_DOUBLE_EQ(pdf::textWidth("ä—…", Font::F1, 1000), 556 + 1000 + 1000);
  // Both the CJK character and the invalid byte are drawn as "?", which is 556 wide in Helvetica.
  EXPECT_DOUBLE_EQ(pdf::textWidth("中\xFF", Font::F1, 1000), 2 * 556);
  // In bold, "?" is 611, so the unmappable character costs the same as the literal "?".
  EXPECT_DOUBLE_EQ(pdf::textWidth("Wm?中", Font::F2, 1000), 944 + 889 + 611 + 611);
}

TEST(PDFTest, WrappingTruncationAndColumns) {
  // Whitespace-only text yields one empty line, not an empty vector.
  EXPECT_EQ(pdf::wrapText("  \t\n", Font::F1, 10, 100), std::vector<std::string>{""});
  // Runs of spaces, tabs and newlines act as one separator. A word wider than maxWidth is kept
  // whole on its own line rather than broken.
  EXPECT_EQ(pdf::wrapText("ein  sehr\tlanges\nWort Donaudampfschifffahrtsgesellschaft x", Font::F1, 10, 60),
            (std::vector<std::string>{"ein sehr", "langes Wort", "Donaudampfschifffahrtsgesellschaft", "x"}));
  EXPECT_EQ(pdf::truncateToWidth("kurz", Font::F1, 10, 100), "kurz");
  // "abc" is 15.0 wide at 10 pt, "ab" 11.12; with the ellipsis (10.0) only "ab…" fits into 22.
  EXPECT_EQ(pdf::truncateToWidth("abcdef", Font::F1, 10, 22), "ab…");
  // Against 21, "ab…" is 21.12 and too wide, while "a…" is 5.56 + 10 = 15.56.
  EXPECT_EQ(pdf::truncateToWidth("abcdef", Font::F1, 10, 21), "a…");
  // When not even one character plus the ellipsis fits, "…" is returned alone, although it is 10
  // wide against a limit of 3.
  EXPECT_EQ(pdf::truncateToWidth("abcdef", Font::F1, 10, 3), "…");

  // The heading "A" is the widest entry of column 0. Columns are separated by an 8-point gap.
  auto fits = pdf::measureColumns({"A", "B"}, {{"1", "22"}});
  EXPECT_DOUBLE_EQ(fits[0].Width, pdf::textWidth("A", Font::F2, 8));
  EXPECT_DOUBLE_EQ(fits[1].Offset, fits[0].Width + 8);
  // The two narrow columns keep their natural widths, and the 400-character column is capped so
  // the total is 499 minus two 8-point gaps, which is 483.
  auto wide = pdf::measureColumns({"Nr", "Text", "Nr"}, {{"1", std::string(400, 'x'), "2"}});
  EXPECT_DOUBLE_EQ(wide[0].Width, pdf::textWidth("Nr", Font::F2, 8));
  EXPECT_DOUBLE_EQ(wide[0].Width + wide[1].Width + wide[2].Width, 499 - 16);
  // Eleven equal columns leave 499 - 10 × 8 = 419 points, so each is 419 / 11 wide and the last
  // ends exactly at 499.
  std::vector<std::string> eleven(11, std::string(100, 'x'));
  auto many = pdf::measureColumns(eleven, {});
  EXPECT_DOUBLE_EQ(many[10].Offset + many[10].Width, 499);
  EXPECT_DOUBLE_EQ(many[0].Width * 11, 419);
  // When the natural sum of 30 already fits into 100, the cap is the whole available width.
  EXPECT_DOUBLE_EQ(pdf::findWidthCap({10, 20}, 100, 30), 100);
  // With a cap of 50, the widths become 10 + 50 + 50 = 110, which is exactly the available width.
  EXPECT_DOUBLE_EQ(pdf::findWidthCap({10, 100, 200}, 110, 310), 50);
}

// Fitting a long cell must not measure every prefix anew: the work grows with the text's length.
TEST(PDFTest, TruncationCostsLinearTime) {
  std::string text(20000, 'm');
  // The counter is per thread, so its difference isolates this one call.
  uint64_t before = pdf::measuredCodePoints();
  std::string fitted = pdf::truncateToWidth(text, Font::F1, 8, 100);
  uint64_t measured = pdf::measuredCodePoints() - before;
  EXPECT_TRUE(fitted.ends_with("…"));
  // At most 3 code points are measured per input character. Remeasuring every prefix of 20000
  // characters would count about 2 × 10^8.
  EXPECT_LE(measured, 3u * text.size());
}

class PDFToolTest : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs and different tests from sharing a
  // directory.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vantrel-pdf-" + std::to_string(getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Save(const std::string& bytes) {
    // The path converts implicitly to std::string.
    std::string path = dir_ / "bericht.pdf";
    // Binary mode leaves the bytes unchanged. The temporary stream is closed at the end of the
    // statement, so the file is complete before the tools read it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

// Cells and headings cut with "…" stay inside their columns as a viewer draws them, also with the
// widest glyphs of the regular and the bold font and with characters that are drawn as "?".
TEST_F(PDFToolTest, CutCellsStayInsideTheirColumns) {
  Report r = Base();
  // A one-letter title and no description keep the header small.
  r.Title = "T";
  r.Description = "";
  // The set mixes the widest glyphs of both fonts with characters that are drawn as "?".
  const std::vector<std::string> wide = {"W", "M", "m", "@", "中", "—", "…", "‰", "Æ", "Ж"};
  Table table{.Title = "Tab", .Columns = {}, .Rows = {}, .EmptyNotice = ""};
  for (size_t j = 0; j < 5; ++j) {
    std::string heading;
    // Each heading is 60 glyphs, and its cycle starts at a different place per column.
    for (int k = 0; k < 60; ++k) heading += wide[(j + static_cast<size_t>(k)) % wide.size()];
    table.Columns.push_back(heading);
  }
  // Every glyph repeated, and mixtures whose cut falls at every place after narrow letters.
  for (size_t i = 0; i < 30; ++i) {
    std::vector<std::string> row;
    for (size_t j = 0; j < table.Columns.size(); ++j) {
      // Zero to six leading "i" characters move where the cut falls. When i % 3 == 0, the cell
      // repeats one glyph; otherwise the glyph changes with k.
      std::string cell(i % 7, 'i');
      for (int k = 0; k < 80; ++k) cell += wide[(i + j * (i % 3 == 0 ? 0 : static_cast<size_t>(k))) % wide.size()];
      row.push_back(cell);
    }
    table.Rows.push_back(row);
  }
  r.Sections.push_back(Section{.Title = "S", .Description = "", .Metrics = {}, .Tables = {table}});
  std::string file = Render(r);
  std::string path = Save(file);

  // The headings' baseline, from the content stream; words above it belong to the report header.
  size_t heading = file.find("BT /F2 8.0 Tf ");
  ASSERT_NE(heading, std::string::npos);
  double x = 0, baseline = 0;
  ASSERT_EQ(std::sscanf(file.c_str() + heading, "BT /F2 8.0 Tf %lf %lf Td", &x, &baseline), 2);
  // PDF y counts up from the bottom, but pdftotext counts down from the top of the 842-point page.
  // The extra 10 reaches above the heading baseline to the top of its glyphs.
  const double tableTop = 842 - baseline - 10;

  std::vector<pdf::Column> columns = pdf::measureColumns(table.Columns, table.Rows);
  ASSERT_EQ(columns.size(), 5u);
  // If the columns had kept their natural widths, nothing would be cut and the test would prove
  // nothing.
  ASSERT_LT(columns[0].Width, 100) << "the columns must be narrowed for the test to cut";
  std::string html = ShellOutput("pdftotext -bbox " + path + " -");
  std::regex word(R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="[0-9.]+">([^<]*)</word>)re");
  int checked = 0, cut = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator(); ++it) {
    const double xMin = std::stod((*it)[1]), yMin = std::stod((*it)[2]), xMax = std::stod((*it)[3]);
    if (yMin < tableTop) continue;
    size_t j = 0;
    while (j + 1 < columns.size() && xMin >= 48 + columns[j + 1].Offset - 0.01) ++j;
    EXPECT_LE(xMax, 48 + columns[j].Offset + columns[j].Width + 0.01)
        << (*it)[4] << " in column " << j << " at " << xMin << " to " << xMax;
    ++checked;
    if ((*it)[4].str().ends_with("…")) ++cut;
  }
  // 5 columns × (30 rows + 1 heading row) = 155 words, each a single word without spaces, and
  // every one of them ends with the ellipsis.
  EXPECT_EQ(checked, 5 * 31);
  EXPECT_EQ(cut, 5 * 31);
}

TEST_F(PDFToolTest, MultiPageReportPassesTheToolChecks) {
  // With 600 rows, the report spans the 10 pages checked below.
  Report r = Base();
  r.Type = "daily_backup";
  r.Title = "Tagesbericht Sicherungen";
  r.PeriodFrom = Time::FromCivil(2024, 5, 1);
  r.Description = "Größe, Maß und Übersicht — kostet 5 € – laut „Prüfer“ …";
  Table table{.Title = "Einzelne Läufe", .Columns = {"Auftrag", "Ergebnis", "Meldung"}, .Rows = {}, .EmptyNotice = ""};
  for (int i = 0; i < 600; ++i) {
    // Odd rows are marked "erfolgreich" and even rows "GESCHEITERT".
    table.Rows.push_back({"auftrag-" + std::to_string(i), i % 2 ? "erfolgreich" : "GESCHEITERT", "ok"});
  }
  // A cell far wider than its column and a label wider than 252 points.
  table.Rows[0][2] = std::string(3000, 'W') + " Ende";
  r.Sections.push_back(Section{
      .Title = "Überblick",
      .Description = "",
      .Metrics = {KnownMetric(std::string(80, 'M') + " Kennzahl", 2, UnitCount),
                  UnknownMetric("Mittlere Laufzeit", UnitSeconds, "Im gewählten Zeitraum wurde kein Lauf abgeschlossen.")},
      .Tables = {}});
  r.Sections.push_back(Section{.Title = "Läufe im Einzelnen", .Description = "", .Metrics = {}, .Tables = {table}});
  // The placeholder becomes 3, and the note is expected to be printed after an en dash.
  r.AddNote("Straße: {} Lauf/Läufe endeten als Teilfehler.", 3);
  std::string path = Save(Render(r));

  ShellOutput("qpdf --check " + path + " >/dev/null");
  std::string info = ShellOutput("pdfinfo " + path);
  EXPECT_NE(info.find("PDF version:     1.4"), std::string::npos) << info;
  EXPECT_NE(info.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           10"), std::string::npos) << info;
  std::string fonts = ShellOutput("pdffonts " + path);
  // The pdffonts columns show the standard Type 1 fonts with WinAnsi encoding, neither embedded
  // nor subset and without a ToUnicode map.
  EXPECT_NE(fonts.find("Helvetica                            Type 1            WinAnsi          no  no  no"),
            std::string::npos)
      << fonts;
  EXPECT_NE(fonts.find("Helvetica-Bold                       Type 1            WinAnsi          no  no  no"),
            std::string::npos)
      << fonts;
  std::string text = ShellOutput("pdftotext -layout " + path + " -");
  // Every special character in the description must survive the WinAnsi mapping and come back
  // unchanged through text extraction.
  for (std::string want : {"Größe, Maß und Übersicht — kostet 5 € – laut „Prüfer“ …", "– Straße: 3 Lauf/Läufe",
                           "Tagesbericht Sicherungen", "nicht gemessen", "auftrag-599", "Zeitraum: 2024-05-01 00:00:00 UTC"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  // The 3000-"W" cell is cut inside its column, so its trailing word never reaches the page.
  EXPECT_EQ(text.find("Ende"), std::string::npos);  // cut off with an ellipsis
  EXPECT_NE(text.find("WWW…"), std::string::npos);
  // Each page is rasterized at 40 dpi into its own PNG, so counting the PNG files shows that all
  // 10 pages render.
  ShellOutput("pdftoppm -r 40 -png " + path + " " + (dir_ / "seite").string());
  int pages = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) pages += e.path().extension() == ".png" ? 1 : 0;
  EXPECT_EQ(pages, 10);
}

}  // namespace
}  // namespace vantrel::reports
