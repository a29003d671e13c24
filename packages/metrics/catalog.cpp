/*
 * Builds the chart catalogue as a fixed list of definitions, in catalogue order. Two local lambdas
 * fill each record, one for a chart that can be drawn (with the table it reads) and one for a
 * chart that cannot (with the reason to show instead). The list is built anew on every call, so a
 * caller such as BuildChart may move an entry out of its copy without touching later calls.
 */
#include "metrics/chart.h"

namespace vantrel::metrics {

// Each Metric string here is the key BuildChart searches for. Every available entry also needs its
// own branch in BuildChart; without one, the request fails with ErrUnknownChart even though the
// catalogue lists the chart.
std::vector<ChartDefinition> Catalog() {
  // Builds a drawable chart. UnavailableReason stays empty, and the JSON codec marks that key
  // OmitEmpty, so available charts carry no unavailable_reason. Source names the table behind the
  // chart, for example "backup_job_runs".
  auto available = [](std::string metric, std::string title, std::string_view unit, std::string source,
                      std::string description) {
    // The designated initializers follow the member order of ChartDefinition, as C++ requires.
    // Unit turns the string_view constant into an owned SeriesUnit string.
    return ChartDefinition{.Metric = std::move(metric),
                           .Title = std::move(title),
                           .Description = std::move(description),
                           .Unit = SeriesUnit(unit),
                           .Source = std::move(source),
                           .Available = true,
                           .UnavailableReason = ""};
  };
  // Builds a chart that cannot be drawn. Its Available flag is false, so BuildChart rejects it
  // with ErrChartUnavailable plus this reason before any statement runs.
  auto unavailable = [](std::string metric, std::string title, std::string_view unit, std::string description,
                        std::string reason) {
    // Source gets a dash rather than a table name, because no table backs this chart.
    return ChartDefinition{.Metric = std::move(metric),
                           .Title = std::move(title),
                           .Description = std::move(description),
                           .Unit = SeriesUnit(unit),
                           .Source = "—",
                           .Available = false,
                           .UnavailableReason = std::move(reason)};
  };
  // BuildChart takes the first entry whose Metric matches, so a duplicated metric name would hide
  // every later entry with that name.
  return {
      available("backup_outcome", "Sicherungen: Erfolg und Fehlschlag", UnitCount, "backup_job_runs",
                "Zahl der abgeschlossenen Laeufe je Zeitfenster, getrennt nach Ausgang. Ein Teilfehler zaehlt nicht "
                "als Erfolg."),
      available("backup_duration", "Dauer der Sicherungen", UnitSeconds, "backup_job_runs",
                "Mittlere Laufzeit je Zeitfenster. Abgebrochene Laeufe bleiben aussen vor — ihre Dauer sagt nichts "
                "ueber die Leistung."),
      available("backup_throughput", "Durchsatz der Sicherungen", UnitBytesPerSecond, "backup_job_runs",
                "Mittlerer Lesedurchsatz je Zeitfenster, berechnet aus verarbeiteter Menge und Laufzeit."),
      available("backup_volume", "Verarbeitete und abgelegte Datenmenge", UnitBytes, "backup_job_runs",
                "Gelesene Menge gegen tatsaechlich geschriebene. Der Abstand zwischen beiden Linien ist die Ersparnis "
                "durch Deduplizierung und Kompression."),
      available("storage_growth", "Wachstum der Belegung", UnitBytes, "metric_samples",
                "Belegung der Dateisysteme, auf denen die Repositories liegen. Gemessen wird das Dateisystem, nicht "
                "das Repository: Bei geteilter Ablage waechst die Kurve auch durch fremde Daten. Die Reihe beginnt "
                "bei der ersten Erfassung — vor ihr gibt es keine Werte, keine Nullen."),
      available("deduplication", "Wirkung der Deduplizierung", UnitPercent, "backups",
                "Anteil der Daten, die dank Deduplizierung nicht erneut abgelegt wurden. Ein negativer Wert ist "
                "moeglich und kein Fehler: Bei inkompressiblen Daten ohne Wiederholungen kostet die Verschluesselung "
                "je Block ein paar Bytes mehr, als sie einspart."),
      unavailable("compression", "Wirkung der Kompression", UnitPercent,
                  "Anteil, den die Kompression zusaetzlich zur Deduplizierung einspart.",
                  "Die Groesse nach der Kompression wird nicht festgehalten. Die Engine komprimiert und verschluesselt "
                  "in einem Zug und meldet nur die abgelegte Menge; die Spalte compressed_bytes bleibt deshalb leer. "
                  "Sie mit der abgelegten Menge zu fuellen waere falsch — der Verschluesselungsaufwand erschiene dann "
                  "als schlechte Kompression. Die Gesamtersparnis zeigt das Diagramm 'Verarbeitete und abgelegte "
                  "Datenmenge'."),
      available("repository_capacity", "Auslastung der Repositories", UnitPercent, "metric_samples",
                "Auslastung des Dateisystems je Repository, gemittelt ueber alle erfassten. Ein Mittelwert und keine "
                "Summe: Zwei zu 80 Prozent gefuellte Repositories ergeben 80 Prozent, nicht 160."),
      available("recovery_point_age", "Alter des juengsten Wiederherstellungspunkts", UnitSeconds, "backups",
                "Abstand zwischen Zeitfenster und dem bis dahin juengsten abgeschlossenen Backup. Die Kurve steigt, "
                "solange nichts gesichert wird, und faellt bei jedem Lauf auf null."),
      available("recovery_duration", "Dauer der Wiederherstellungen", UnitSeconds, "restore_jobs",
                "Laufzeit abgeschlossener Wiederherstellungen. Sie ist die einzige belastbare Grundlage fuer die "
                "Aussage, ob eine Wiederherstellungsdauer eingehalten wird."),
      available("security_score", "Sicherheitsbewertung", UnitPercent, "metric_samples",
                "Verlauf des Security Score. Die Reihe beginnt bei der ersten Erfassung; vor ihr gibt es keine Werte, "
                "keine Nullen. Ein Einbruch bedeutet einen neuen Befund, kein Messproblem."),
      available("verification_outcome", "Ergebnisse der Pruefungen", UnitCount, "verification_jobs",
                "Zahl der Pruefungen je Zeitfenster, getrennt nach Ergebnis."),
      unavailable("agent_resources", "Ressourcenlast der Agenten", UnitPercent,
                  "Prozessor-, Speicher- und Datentraegerlast der aufgenommenen Agenten.",
                  "Die Agenten melden keine Ressourcendaten. Ihre Lebendmeldung traegt Version und Zeitpunkt, sonst "
                  "nichts. Eine Kurve aus geschaetzten Werten waere eine erfundene Statistik; die Erfassung muss "
                  "zuerst im Agenten entstehen."),
  };
}

}  // namespace vantrel::metrics
