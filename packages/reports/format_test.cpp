/*
 * Pins the exact output of the display formatters, the metric display rules, the report catalogue
 * with type, format and period parsing, and the CSV, JSON and file-name exports. SampleReport
 * supplies a report with fixed times. Collect gathers everything a writer receives into one string
 * and fails the test if the write returns an error. Expected strings are compared whole, so any
 * change to spacing, separators or rounding shows up here.
 */
#include <gtest/gtest.h>

#include "reports/export.h"
#include "reports/model.h"
#include "reports/model_json.h"

namespace vantrel::reports {
namespace {

TEST(DisplayFormatTest, BytesPercentDurationAndNumbers) {
  struct Case {
    std::string got, want;
  };
  // Boundaries: 1023 bytes stays in B and 1024 switches to KiB, while 1048575 is still below one
  // MiB and so shows 1024.0 KiB. Percentages use a decimal comma: any value above zero but under
  // 0.1 shows as "< 0,1 %", while exactly 0 shows "0,0 %". 59.99 s rounds to 60.0 s yet keeps the
  // seconds form. The timestamp prints its UTC clock time despite the offset and drops the 999 ms
  // instead of rounding up.
  std::vector<Case> cases = {
      {FormatBytes(512), "512 B"},
      {FormatBytes(1023), "1023 B"},
      {FormatBytes(1024), "1.0 KiB"},
      {FormatBytes(1536), "1.5 KiB"},
      {FormatBytes(1048575), "1024.0 KiB"},
      {FormatBytes(80.0 * 1024 * 1024 * 1024), "80.0 GiB"},
      {FormatBytes(3.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024), "3.0 EiB"},
      {FormatPercent(0.05), "< 0,1 %"},
      {FormatPercent(0.1), "0,1 %"},
      {FormatPercent(0), "0,0 %"},
      {FormatPercent(12.34), "12,3 %"},
      {FormatPercent(200.0 / 3), "66,7 %"},
      {FormatPercent(100), "100,0 %"},
      {FormatDuration(0.25), "250 ms"},
      {FormatDuration(12.34), "12.3 s"},
      {FormatDuration(59.99), "60.0 s"},
      {FormatDuration(125.7), "2 min 5 s"},
      {FormatDuration(3725), "1 h 2 min"},
      {FormatDuration(86400), "1 Tage 0 h"},
      {FormatDuration(90000), "1 Tage 1 h"},
      {FormatDuration(1e30), "106481 Tage 11 h"},
      {FormatTimestamp(Time::FromCivil(2024, 5, 1, 10, 2, 3, 999'000'000).WithOffset(7200)), "2024-05-01 10:02:03 UTC"},
      {trimNumber(87.5), "87.5"},
      {trimNumber(1048576), "1048576"},
      {trimNumber(0.1 + 0.2), "0.30000000000000004"},
      {runStatusLabel("partial_failure"), "TEILWEISE FEHLGESCHLAGEN"},
      {runStatusLabel("running"), "läuft"},
      {runStatusLabel("sonstwas"), "sonstwas"},
      {formatOptionalTime(std::nullopt), "—"},
      {formatOptionalDuration(Time::FromUnix(100), std::nullopt), "—"},
      {formatOptionalDuration(Time::FromUnix(100), Time::FromUnix(112, 300'000'000)), "12.3 s"},
  };
  // EXPECT_EQ does not stop the test, so every case is checked. Among them, trimNumber prints 0.1
  // + 0.2 with all its digits and 1048576 without a decimal point, and an unknown run status comes
  // back unchanged.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// An unknown metric shows "nicht gemessen" even when Text and Value are set, and a text metric
// shows its text whatever its unit. Counts print without a fraction, 2.5 as "2", and an empty unit
// leaves the bare number.
TEST(DisplayFormatTest, MetricDisplay) {
  EXPECT_EQ(UnknownMetric("x", UnitBytes, "weil").Display(), "nicht gemessen");
  Metric unknownWithText = UnknownMetric("x", UnitBytes, "weil");
  unknownWithText.Text = "Text";
  unknownWithText.Value = 5;
  EXPECT_EQ(unknownWithText.Display(), "nicht gemessen");
  Metric text = TextMetric("x", "aktiv");
  text.Unit = "bytes";
  EXPECT_EQ(text.Display(), "aktiv");
  EXPECT_EQ(KnownMetric("x", 2.5, UnitCount).Display(), "2");
  EXPECT_EQ(KnownMetric("x", 1536, UnitBytesPerSecond).Display(), "1.5 KiB/s");
  EXPECT_EQ(KnownMetric("x", 88, "").Display(), "88");
  EXPECT_EQ(KnownMetric("x", 200.0 / 3, UnitPercent).Display(), "66,7 %");
}

// The catalogue holds nine definitions, each offering json, csv and pdf. Parsing trims and
// lower-cases input, an empty format defaults to json, and error messages quote the input with
// inner quotes escaped. For periods: the security report resolves given bounds to now for both
// ends. With no bounds, the weekly report covers the seven days up to now. The daily report given
// only an end of May 2 starts on May 1. Equal or reversed bounds fail.
TEST(CatalogueTest, TypesFormatsAndPeriods) {
  auto defs = Definitions();
  ASSERT_EQ(defs.size(), 9u);
  EXPECT_EQ(defs[4].Type, "repository_capacity");
  EXPECT_EQ(defs[4].Kind, "point_in_time");
  EXPECT_EQ(defs[7].Title, "Bericht für Prüfungen");
  for (const auto& d : defs) EXPECT_EQ(d.Formats, (std::vector<Format>{"json", "csv", "pdf"}));

  EXPECT_EQ(ParseType("  Daily_BACKUP \t").value(), "daily_backup");
  EXPECT_EQ(ParseType("").error().Message(), "die reportart \"\" ist unbekannt");
  EXPECT_EQ(ParseType(" x\"y ").error().Message(), "die reportart \" x\\\"y \" ist unbekannt");
  EXPECT_EQ(ParseFormat(" PDF ").value(), "pdf");
  EXPECT_EQ(ParseFormat("").value(), "json");
  EXPECT_EQ(ParseFormat("xlsx").error().Message(), "das format \"xlsx\" ist unbekannt (erlaubt: json, csv, pdf)");

  Time now = Time::FromCivil(2024, 5, 10, 12);
  Time from = Time::FromCivil(2024, 5, 1), to = Time::FromCivil(2024, 5, 2);
  auto point = ResolvePeriod(from, to, now, *FindDefinition("security"));
  EXPECT_EQ(point.value(), std::pair(now, now));
  EXPECT_EQ(ResolvePeriod(std::nullopt, std::nullopt, now, *FindDefinition("weekly_backup")).value(),
            std::pair(now.Add(-std::chrono::hours(24 * 7)), now));
  EXPECT_EQ(ResolvePeriod(std::nullopt, to, now, *FindDefinition("daily_backup")).value(), std::pair(from, to));
  EXPECT_EQ(ResolvePeriod(to, to, now, *FindDefinition("daily_backup")).error().Message(),
            "der beginn des zeitraums liegt nicht vor seinem ende");
  EXPECT_FALSE(ResolvePeriod(to, from, now, *FindDefinition("recovery")));
  EXPECT_EQ(ContentType("csv"), "text/csv; charset=utf-8");
  EXPECT_EQ(ContentType("pdf"), "application/pdf");
  EXPECT_EQ(ContentType("json"), "application/json; charset=utf-8");
}

// Has no sections, notes or user, and its generation time carries half a second so the tests can
// check how fractions are written.
Report SampleReport() {
  Report r;
  r.Type = "daily_backup";
  r.Title = "Tagesbericht Sicherungen";
  r.Description = "Beschreibung";
  r.PeriodFrom = Time::FromCivil(2024, 5, 1);
  r.PeriodTo = Time::FromCivil(2024, 5, 2);
  r.GeneratedAt = Time::FromCivil(2024, 5, 2, 7, 8, 9, 500'000'000);
  return r;
}

std::string Collect(const std::function<Status(const Writer&)>& write) {
  std::string out;
  Status st = write([&](std::string_view data) -> Status {
    out.append(data);
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

// First checks the bare header layout, then adds a user, a section with every metric shape, and
// two tables. The section description is not written. The empty table with no notice gets the
// default notice. Quoting covers a doubled quote, a leading space, the "\." field and an embedded
// newline, while an empty cell stays unquoted. The last row, with two cells, is written with two
// fields, not padded.
TEST(CSVTest, LayoutQuotingAndRawNumbers) {
  Report r = SampleReport();
  EXPECT_EQ(Collect([&](const Writer& w) { return WriteCSV(w, r); }),
            "\xEF\xBB\xBF"
            "Bericht,Tagesbericht Sicherungen\nArt,daily_backup\nZeitraum von,2024-05-01 00:00:00 UTC\n"
            "Zeitraum bis,2024-05-02 00:00:00 UTC\nErzeugt am,2024-05-02 07:08:09 UTC\n");

  r.GeneratedBy = "anna";
  r.Sections.push_back(Section{
      .Title = "Überblick",
      .Description = "nicht geschrieben",
      .Metrics = {KnownMetric("Quote", 87.5, UnitPercent), TextMetric("Stand", "a,b"),
                  UnknownMetric("Dauer", UnitSeconds, "kein Lauf")},
      .Tables = {Table{.Title = "Leer", .Columns = {"A"}, .Rows = {}, .EmptyNotice = ""},
                 Table{.Title = "Zellen",
                       .Columns = {"A", "B", "C"},
                       .Rows = {{"x\"y", " vorn", ""}, {"\xC2\xA0nbsp", "\\.", "a\nb"}, {"=SUMME(A1)", "+1", "@x"},
                                {"-2", "kurz"}},
                       .EmptyNotice = ""}}});
  r.AddNote("Hinweis {}", 1);
  std::string csv = Collect([&](const Writer& w) { return Write(w, r, "csv"); });
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF"
            "Bericht,Tagesbericht Sicherungen\nArt,daily_backup\nZeitraum von,2024-05-01 00:00:00 UTC\n"
            "Zeitraum bis,2024-05-02 00:00:00 UTC\nErzeugt am,2024-05-02 07:08:09 UTC\nErzeugt von,anna\n"
            "\nÜberblick\nKennzahl,Wert,Einheit,Anmerkung\nQuote,87.5,percent,\nStand,\"a,b\",,\n"
            "Dauer,,seconds,nicht gemessen: kein Lauf\n"
            "\nLeer\n,Keine Einträge im gewählten Zeitraum.\n"
            "\nZellen\nA,B,C\n\"x\"\"y\",\" vorn\",\n\"\xC2\xA0nbsp\",\"\\.\",\"a\nb\"\n"
            // Formula-like cells are written as they are, not neutralised for spreadsheets.
            "=SUMME(A1),+1,@x\n-2,kurz\n"
            "\nHinweise\n,Hinweis 1\n");
}

// The byte-order mark is the first writer call, so a failing writer is called exactly once and its
// error comes back unchanged. An unknown format fails with a message that lists no allowed
// formats.
TEST(CSVTest, WriterErrorsEndTheWriting) {
  Report r = SampleReport();
  int calls = 0;
  Status st = WriteCSV(
      [&](std::string_view) -> Status {
        ++calls;
        return Fail(Error("platte voll"));
      },
      r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "platte voll");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Write([](std::string_view) { return Ok(); }, r, "xml").error().Message(), "das format \"xml\" ist unbekannt");
}

TEST(JSONTest, IndentedWithTheModelsKeys) {
  Report r = SampleReport();
  r.Sections.push_back(Section{.Title = "S", .Description = "", .Metrics = {UnknownMetric("M", UnitBytes, "<weil>")},
                               .Tables = {Table{.Title = "T", .Columns = {"A"}, .Rows = {}, .EmptyNotice = ""}}});
  std::string json = Collect([&](const Writer& w) { return Write(w, r, "json"); });
  EXPECT_EQ(json, R"({
  "type": "daily_backup",
  "title": "Tagesbericht Sicherungen",
  "description": "Beschreibung",
  "period_from": "2024-05-01T00:00:00Z",
  "period_to": "2024-05-02T00:00:00Z",
  "generated_at": "2024-05-02T07:08:09.5Z",
  "sections": [
    {
      "title": "S",
      "metrics": [
        {
          "label": "M",
          "value": 0,
          "unit": "bytes",
          "is_known": false,
          "unknown_reason": "\u003cweil\u003e"
        }
      ],
      "tables": [
        {
          "title": "T",
          "columns": [
            "A"
          ],
          "rows": []
        }
      ]
    }
  ]
}
)");
}

// The generated name uses the UTC generation time without its fraction and passes through
// SanitizeFileName unchanged. The umlaut, the space, the slash and the byte after it each become
// one "-", and a three-byte sequence alone gives a single "-".
TEST(FileNameTest, NameAndSanitising) {
  Report r = SampleReport();
  r.Type = "weekly_backup";
  EXPECT_EQ(FileName(r, "pdf"), "vantrel-weekly_backup-20240502-070809.pdf");
  EXPECT_EQ(SanitizeFileName(FileName(r, "pdf")), FileName(r, "pdf"));
  EXPECT_EQ(SanitizeFileName("bär bericht/\xFF.csv"), "b-r-bericht--.csv");
  EXPECT_EQ(SanitizeFileName("\xE2\x82\xAC"), "-");
}

}  // namespace
}  // namespace vantrel::reports
