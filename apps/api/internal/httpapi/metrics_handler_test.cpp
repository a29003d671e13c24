/*
 * Drives the metrics routes through the chart fixture. It checks the catalogue's shape and key
 * order, the default and custom chart windows, the order in which refusals are checked, and the
 * permission the routes require.
 */
#include <gtest/gtest.h>

#include "httpapi/chart_report_test_fixture.h"

namespace vantrel::httpapi {
namespace {

class MetricsRoutesTest : public ChartReportRoutesTest {};

TEST_F(MetricsRoutesTest, CatalogueListsChartsAndRanges) {
  Writer w = Serve("GET", "/api/v1/metrics");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = w.json();
  // 11 of the 13 charts are available. Entry 6, compression, is not, so it carries an
  // unavailable_reason, and available charts leave that key out.
  EXPECT_EQ(At(v, "data.available_count"), "11");
  EXPECT_EQ(At(v, "data.charts"), "[13]");
  EXPECT_EQ(At(v, "data.charts.6.metric"), "compression");
  EXPECT_EQ(At(v, "data.charts.6.available"), "false");
  EXPECT_NE(At(v, "data.charts.6.unavailable_reason"), "<absent>");
  EXPECT_EQ(At(v, "data.charts.0.unavailable_reason"), "<absent>");
  EXPECT_EQ(At(v, "data.ranges"), "[7]");
  EXPECT_EQ(At(v, "data.ranges.6"), "custom");
  // The raw body prefix pins the key order of the response, which At cannot observe.
  EXPECT_TRUE(w.body().starts_with(R"({"data":{"available_count":11,"charts":[{"metric":"backup_outcome",)"));
}

TEST_F(MetricsRoutesTest, DefaultWindowIsSevenDaysOfHours) {
  Writer w = Serve("GET", "/api/v1/metrics/backup_outcome");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = w.json();
  EXPECT_EQ(At(v, "data.window.range"), "7d");
  // With no range the window is 7d in hour buckets: 7 × 24 = 168 points per series. On an empty
  // database none of these points has a value.
  EXPECT_EQ(At(v, "data.window.bucket_width_seconds"), "3600");
  EXPECT_EQ(At(v, "data.series"), "[3]");
  for (int s = 0; s < 3; ++s) EXPECT_EQ(At(v, fmt::format("data.series.{}.points", s)), "[168]");
  EXPECT_EQ(At(v, "data.series.0.points.0.has_value"), "false");
  EXPECT_EQ(At(v, "data.note"),
            "In diesem Zeitraum wurde nichts gemessen. Die leere Flaeche bedeutet 'keine Daten', nicht 'Wert null'.");

  // The from time at +02:00 equals 22:00Z on the previous day, and to is 22:05:30.5Z. With
  // one-minute buckets starting at 22:00, that gives six points.
  Writer custom = Serve("GET", "/api/v1/metrics/security_score?range=custom&from=2024-01-01T00:00:00%2B02:00"
                               "&to=2023-12-31T22:05:30.5Z&repository_id=" + repo_id_);
  ASSERT_EQ(custom.status(), 200) << custom.body();
  EXPECT_EQ(At(custom.json(), "data.window.from"), "2023-12-31T22:00:00Z");
  EXPECT_EQ(At(custom.json(), "data.window.bucket_width_seconds"), "60");
  EXPECT_EQ(At(custom.json(), "data.series.0.points"), "[6]");
}

TEST_F(MetricsRoutesTest, RefusalsInTheirOrder) {
  struct Case {
    std::string target;
    int status;
    std::string code;
    std::string message;
  };
  // Each case is built to hit the first check that fails. For an unknown chart, the range and the
  // repository filter are checked before the chart name. Among the query parameters, from is
  // checked before to, and to before range.
  std::vector<Case> cases = {
      {"/api/v1/metrics/unbekannt?range=24h", 404, "NOT_FOUND",
       "Dieses Diagramm gibt es nicht. GET /metrics nennt alle verfügbaren."},
      {"/api/v1/metrics/unbekannt?range=2d", 422, "VALIDATION_FAILED",
       "der auswertungszeitraum ist unbrauchbar: \"2d\" ist kein bekannter zeitraum"},
      {"/api/v1/metrics/unbekannt?range=24h&repository_id=xyz", 400, "BAD_REQUEST",
       "Die Repositorykennung ist keine gültige UUID."},
      {"/api/v1/metrics/backup_duration?from=gestern", 400, "BAD_REQUEST",
       "Der Anfangszeitpunkt ist keine gültige Angabe nach RFC 3339."},
      {"/api/v1/metrics/backup_duration?to=morgen&range=zzz", 400, "BAD_REQUEST",
       "Der Endzeitpunkt ist keine gültige Angabe nach RFC 3339."},
      {"/api/v1/metrics/backup_duration?range=custom&from=2024-01-01T00:00:00Z", 422, "VALIDATION_FAILED",
       "der auswertungszeitraum ist unbrauchbar: ein eigener zeitraum braucht anfang und ende"},
      {"/api/v1/metrics/backup_duration?range=custom&from=2024-01-02T00:00:00Z&to=2024-01-01T00:00:00Z", 422,
       "VALIDATION_FAILED", "der auswertungszeitraum ist unbrauchbar: das ende liegt nicht nach dem anfang"},
      {"/api/v1/metrics/compression", 501, "NOT_IMPLEMENTED",
       "fuer dieses diagramm gibt es keine datengrundlage: Die Groesse nach der Kompression wird nicht festgehalten."},
      {"/api/v1/metrics/agent_resources?range=1h", 501, "NOT_IMPLEMENTED",
       "fuer dieses diagramm gibt es keine datengrundlage: Die Agenten melden keine Ressourcendaten."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Writer w = Serve("GET", c.target);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(At(w.json(), "error.code"), c.code);
    // Only the start of the message is compared, so text the store appends after it is allowed.
    EXPECT_TRUE(At(w.json(), "error.message").starts_with(c.message)) << At(w.json(), "error.message");
  }
}

TEST_F(MetricsRoutesTest, NeedsMonitoringPermission) {
  // An account with no roles is logged in but lacks monitoring.read. It gets 403 with the required
  // permission in the details, and a request without any token gets 401.
  LoginAs("ohne", {});
  Writer w = Serve("GET", "/api/v1/metrics/backup_outcome");
  EXPECT_EQ(w.status(), 403) << w.body();
  EXPECT_EQ(At(w.json(), "error.code"), "PERMISSION_DENIED");
  EXPECT_EQ(At(w.json(), "error.details.required_permission"), "monitoring.read");
  EXPECT_EQ(Serve("GET", "/api/v1/metrics", "", false).status(), 401);
}

}  // namespace
}  // namespace vantrel::httpapi
