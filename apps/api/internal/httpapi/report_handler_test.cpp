/*
 * Drives the report routes end to end against the chart-report fixture's database. SetUp seeds
 * four job runs, one backup and one restore with fixed ages and sizes, so the figures the reports
 * compute can be checked exactly. The tests fetch the catalogue, generate every catalogued type in
 * each of the three formats, and inspect the rendered values in PDF, CSV and JSON. They also check
 * which requests are refused and which leave a REPORT_GENERATED audit event. Generated PDFs are
 * written to a per-process temporary directory and examined with the qpdf, pdfinfo and pdftotext
 * command-line tools.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "httpapi/chart_report_test_fixture.h"
#include "testing/shell_output.h"

namespace vantrel::httpapi {
namespace {

using vantrel::testing::ShellOutput;

// Adds seeded report data and a scratch directory to the chart-report fixture; the derived fixture
// further down reuses all of it with the security inspector switched off.
class ReportRoutesTest : public ChartReportRoutesTest {
 protected:
  void SetUp() override {
    ChartReportRoutesTest::SetUp();
    // Stops before seeding when the base fixture skipped or already failed fatally, so no insert
    // runs against a half-prepared database.
    if (IsSkipped() || HasFatalFailure()) return;
    // Two succeeded runs and a failed one an hour ago, a cancelled one, a backup, a restore.
    std::string job = CreateJob("nacht");
    // Each run is created an hour ago and completed fifty minutes ago with 1536 bytes read. The
    // daily report therefore shows 4 runs, 4 × 1536 = 6144 bytes (6.0 KiB) and a mean of 10 min 0
    // s. Only the failed run gets an error code.
    for (std::string status : {"succeeded", "succeeded", "failed", "cancelled"}) {
      Exec("INSERT INTO backup_job_runs (job_id, status, created_at, started_at, completed_at, bytes_processed, "
           "error_code, correlation_id) VALUES ($1::uuid, $2, now() - interval '1 hour', now() - interval '1 hour', "
           "now() - interval '50 minutes', 1536, CASE WHEN $2 = 'failed' THEN 'E_NETZ' END, gen_random_uuid())",
           job, status);
    }
    // The single backup points at one of the succeeded runs, which gives the restore below a
    // backup to refer to.
    Exec("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
         "completed_at, job_run_id) SELECT $1::uuid, 'snap-1', 'full', 'complete', 'm', now(), "
         "(SELECT id FROM backup_job_runs WHERE status = 'succeeded' LIMIT 1)",
         repo_id_);
    // Selecting from backups yields exactly one restore row. It ran from twenty to ten minutes
    // ago, which is the 600 seconds the recovery report averages. Its target path holds a space,
    // parentheses and an umlaut, which the CSV test expects to see unquoted and unchanged.
    Exec("INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, status, started_at, "
         "completed_at, correlation_id) SELECT id, 'filesystem', 'filesystem', '/ziel (Prüfung)', 'succeeded', "
         "now() - interval '20 minutes', now() - interval '10 minutes', gen_random_uuid() FROM backups");
    // The process id in the name keeps separate test processes from sharing the directory;
    // TearDown removes it before the base fixture tears down.
    dir_ = std::filesystem::temp_directory_path() / ("vantrel-reports-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ChartReportRoutesTest::TearDown();
  }
  Writer Generate(std::string_view body) { return Serve("POST", "/api/v1/reports/generate", std::string(body)); }
  // Counts only REPORT_GENERATED events, so the refusal tests can show that a rejected request
  // leaves the count unchanged.
  int64_t AuditEvents() { return Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'REPORT_GENERATED'"); }

  std::filesystem::path dir_;
};

TEST_F(ReportRoutesTest, CatalogueListsNineTypes) {
  Writer w = Serve("GET", "/api/v1/reports");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = w.json();
  // "[9]" is how At renders an array of nine entries.
  EXPECT_EQ(At(v, "data"), "[9]");
  EXPECT_EQ(At(v, "data.0.default_period"), "letzte 24 Stunden");
  EXPECT_EQ(At(v, "data.4.type"), "repository_capacity");
  // The capacity report has no default period; OmitEmpty drops the empty string, so the key is
  // absent rather than empty.
  EXPECT_EQ(At(v, "data.4.default_period"), "<absent>");
  EXPECT_EQ(At(v, "data.8.formats.2"), "pdf");
  // Checks the raw bytes, which pins the key order to the declaration order in JsonFields and
  // shows the umlaut written as UTF-8 rather than as an escape.
  EXPECT_TRUE(w.body().starts_with(R"({"data":[{"type":"daily_backup","title":"Tagesbericht Sicherungen",)"
                                   R"("description":"Alle Sicherungsläufe eines Tages)"));
}

TEST_F(ReportRoutesTest, EveryReportInEveryFormat) {
  for (const auto& def : reports::Definitions()) {
    for (std::string format : {"json", "csv", "pdf"}) {
      SCOPED_TRACE(def.Type + " " + format);
      // The doubled braces are fmt's escape for literal braces in the JSON body.
      Writer w = Generate(fmt::format(R"({{"type":"{}","format":"{}"}})", def.Type, format));
      ASSERT_EQ(w.status(), 200) << w.body();
      std::string disposition = w.Header().Get("Content-Disposition");
      if (format == "json") {
        EXPECT_EQ(At(w.json(), "data.type"), def.Type);
        EXPECT_EQ(At(w.json(), "data.title"), def.Title);
        EXPECT_EQ(At(w.json(), "data.generated_by"), "admin");
        EXPECT_EQ(disposition, "");
        continue;
      }
      EXPECT_EQ(w.Header().Get("Content-Type"), reports::ContentType(format));
      ASSERT_TRUE(disposition.starts_with("attachment; filename=\"vantrel-" + def.Type + "-")) << disposition;
      EXPECT_TRUE(disposition.ends_with("." + format + "\"")) << disposition;
      // The file name carries a timestamp of fixed shape, so the header has a fixed length; the
      // literal date only supplies that length. For daily_backup as csv this is 30 + 12 + 17 + 3 +
      // 1 = 63, the final 1 being the closing quote.
      EXPECT_EQ(disposition.size(), std::string("attachment; filename=\"vantrel-") .size() + def.Type.size() +
                                        std::string("-20240101-000000.").size() + format.size() + 1);
      if (format == "csv") {
        // CSV output begins with the UTF-8 byte order mark, then a Bericht row with the title and
        // an Art row with the type.
        EXPECT_TRUE(w.body().starts_with("\xEF\xBB\xBF" "Bericht," + def.Title + "\nArt," + def.Type + "\n"));
        continue;
      }
      std::string path = dir_ / (def.Type + ".pdf");
      std::ofstream(path, std::ios::binary) << w.body();
      // qpdf --check validates the file structure; pdfinfo then shows which PDF version the file
      // declares.
      ShellOutput("qpdf --check " + path + " >/dev/null");
      EXPECT_NE(ShellOutput("pdfinfo " + path).find("PDF version:     1.4"), std::string::npos);
      std::string text = ShellOutput("pdftotext " + path + " -");
      EXPECT_NE(text.find(def.Title), std::string::npos);
      EXPECT_NE(text.find("Erzeugt am "), std::string::npos);
    }
  }
}

TEST_F(ReportRoutesTest, DisplayFormatsInTheDocuments) {
  // Surrounding blanks and upper case in type and format are accepted (200), so both values are
  // matched after trimming and without regard to case.
  Writer pdf = Generate(R"({"type":" DAILY_backup ","format":" PDF "})");
  ASSERT_EQ(pdf.status(), 200) << pdf.body();
  std::string path = dir_ / "daily.pdf";
  std::ofstream(path, std::ios::binary) << pdf.body();
  std::string text = ShellOutput("pdftotext -layout " + path + " -");
  // The expected figures follow from the seeded rows. 66,7 % is two successes out of three counted
  // runs, 6.0 KiB is 4 × 1536 bytes, and 10 min 0 s is the span of each run. The failure's status
  // appears in upper case and the cancellation's in lower case.
  for (std::string want : {"Erfolgsquote", "66,7 %", "Läufe insgesamt", "4", "Gelesene Datenmenge", "6.0 KiB",
                           "GESCHEITERT", "abgebrochen", "E_NETZ", "Mittlere Laufzeit", "10 min 0 s", "Zeitraum: "}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }

  Writer csv = Generate(R"({"type":"recovery","format":"csv"})");
  ASSERT_EQ(csv.status(), 200);
  // The recovery CSV gives the mean duration as bare seconds with its unit in a separate column:
  // 600 from the seeded restore.
  EXPECT_NE(csv.body().find("\nMittlere Dauer,600,seconds,\n"), std::string::npos) << csv.body();
  EXPECT_NE(csv.body().find(",erfolgreich,filesystem,/ziel (Prüfung),"), std::string::npos) << csv.body();

  // A 2020 period holds no restore, so the mean is left blank and the last column says why,
  // instead of showing zero.
  Writer empty = Generate(R"({"type":"recovery","format":"csv","from":"2020-01-01T00:00:00Z","to":"2020-01-02T00:00:00Z"})");
  ASSERT_EQ(empty.status(), 200);
  EXPECT_NE(empty.body().find("\nMittlere Dauer,,seconds,nicht gemessen: Im gewählten Zeitraum wurde keine "
                              "Wiederherstellung abgeschlossen.\n"),
            std::string::npos)
      << empty.body();
  // The period start is printed in UTC with a space, not in the ISO form it was sent in.
  EXPECT_NE(empty.body().find("Zeitraum von,2020-01-01 00:00:00 UTC\n"), std::string::npos);

  // Without a format the answer is the JSON envelope; the metric at index 4 of the first section
  // is the success rate, with the unit percent.
  Writer json = Generate(R"({"type":"daily_backup"})");
  ASSERT_EQ(json.status(), 200);
  EXPECT_EQ(At(json.json(), "data.sections.0.metrics.4.label"), "Erfolgsquote");
  EXPECT_EQ(At(json.json(), "data.sections.0.metrics.4.unit"), "percent");
}

// Each malformed request is refused with 400. An empty message in a case only skips the message
// check.
TEST_F(ReportRoutesTest, RefusalsAndTheAuditEvent) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"type":"daily_backup","format":"xlsx"})", 400, "das format \"xlsx\" ist unbekannt (erlaubt: json, csv, pdf)"},
      {R"({"type":"jahresbericht"})", 400, "die reportart \"jahresbericht\" ist unbekannt"},
      {R"({"type":"daily_backup","from":"2024-01-01T00:00:00Z","to":"2024-01-01T00:00:00Z"})", 400,
       "der beginn des zeitraums liegt nicht vor seinem ende"},
      {R"({"type":"daily_backup","from":"gestern"})", 400, ""},
      {R"({"type":"daily_backup","extra":1})", 400, ""},
      {"", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Writer w = Generate(c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (!c.message.empty()) {
      EXPECT_EQ(At(w.json(), "error.message"), c.message);
    }
  }
  // None of the refused requests wrote an audit event.
  EXPECT_EQ(AuditEvents(), 0);

  // A point-in-time report ignores the period that a range report refuses.
  Writer point = Generate(R"({"type":"compliance","format":"csv","from":"2024-01-01T00:00:00Z","to":"2024-01-01T00:00:00Z"})");
  ASSERT_EQ(point.status(), 200) << point.body();
  EXPECT_EQ(AuditEvents(), 1);
  // Joins the audit row into one string. The actor and client come from the fixture's request, and
  // the event has no entity id. The last field compares period_from with period_to, so 't' means
  // both were stored equal.
  EXPECT_EQ(Scalar<std::string>("SELECT concat_ws('|', actor_username, entity_type, coalesce(entity_id::text, '-'), "
                                "result, host(ip_address), user_agent, details->>'report_type', details->>'format', "
                                "details->>'period_from' = details->>'period_to') FROM audit_events "
                                "WHERE action = 'REPORT_GENERATED'"),
            "admin|report|-|success|192.0.2.10|test-client/1.0|compliance|csv|t");

  // A restore operator lacks reports.read; the 403 names that permission and the audit count stays
  // at one.
  LoginAs("wiederhersteller", {"restore_operator"});
  Writer denied = Generate(R"({"type":"daily_backup"})");
  EXPECT_EQ(denied.status(), 403);
  EXPECT_EQ(At(denied.json(), "error.details.required_permission"), "reports.read");
  EXPECT_EQ(AuditEvents(), 1);
}

// Reruns the fixture with the security inspector off, so the security report must be refused
// rather than produced with empty sections.
class ReportRoutesWithoutInspectionTest : public ReportRoutesTest {
 protected:
  bool WithInspector() const override { return false; }
};

TEST_F(ReportRoutesWithoutInspectionTest, SecurityReportIsUnavailable) {
  Writer w = Generate(R"({"type":"security","format":"pdf"})");
  EXPECT_EQ(w.status(), 503) << w.body();
  EXPECT_EQ(At(w.json(), "error.code"), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(At(w.json(), "error.message"),
            "Für diesen Bericht ist keine Sicherheitsprüfung eingerichtet. Ein Bericht mit leeren Abschnitten sähe aus "
            "wie eine Anlage ohne Befunde.");
  // The refusal writes no audit event, and a report that needs no inspector still succeeds.
  EXPECT_EQ(AuditEvents(), 0);
  EXPECT_EQ(Generate(R"({"type":"compliance"})").status(), 200);
}

}  // namespace
}  // namespace vantrel::httpapi
