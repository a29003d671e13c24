/*
 * Builds the values of the report model: metric constructors and their display text, the catalogue
 * of report definitions, the parsing of a requested type and format, the resolution of a request's
 * period and the empty report a builder fills. Definitions rebuilds the catalogue on each call,
 * and FindDefinition and ParseType scan that fresh list. A request passes through ParseType,
 * FindDefinition, ResolvePeriod and then newReport, whose period pair is what the builders and the
 * PDF header read. The helpers at the end turn raw doubles and instants into the German display
 * text the views show.
 */
#include "reports/model.h"
#include "reports/model_json.h"

#include <cmath>
#include <limits>

#include "core/text.h"

namespace vantrel::reports {

namespace {

// Every definition offers the same three formats, in this order.
std::vector<Format> AllFormats() { return {Format(FormatJSON), Format(FormatCSV), Format(FormatPDF)}; }

}  // namespace

// A known metric carries no text, so Display formats Value by its Unit.
Metric KnownMetric(std::string label, double value, std::string_view unit) {
  return Metric{.Label = std::move(label), .Value = value, .Unit = Unit(unit), .Text = "", .IsKnown = true,
                .UnknownReason = ""};
}

// Unit stays empty, so Display shows Text; an empty text falls through to trimNumber of Value 0.
Metric TextMetric(std::string label, std::string text) {
  return Metric{.Label = std::move(label), .Value = 0, .Unit = "", .Text = std::move(text), .IsKnown = true,
                .UnknownReason = ""};
}

// Value stays 0 but is never shown, because Display checks IsKnown before anything else.
Metric UnknownMetric(std::string label, std::string_view unit, std::string reason) {
  return Metric{.Label = std::move(label), .Value = 0, .Unit = Unit(unit), .Text = "", .IsKnown = false,
                .UnknownReason = std::move(reason)};
}

// The checks run in order: unknown wins over everything, a text wins over the unit, and an empty
// or unrecognised unit falls back to the shortest plain number.
std::string Metric::Display() const {
  if (!IsKnown) return "nicht gemessen";
  if (!Text.empty()) return Text;
  if (Unit == UnitBytes) return FormatBytes(Value);
  if (Unit == UnitCount) return FormatFloat(Value, 'f', 0);
  if (Unit == UnitPercent) return FormatPercent(Value);
  if (Unit == UnitSeconds) return FormatDuration(Value);
  if (Unit == UnitBytesPerSecond) return FormatBytes(Value) + "/s";
  return trimNumber(Value);
}

std::string emptyNoticeOf(const Table& table) {
  return table.EmptyNotice.empty() ? std::string(kDefaultEmptyNotice) : table.EmptyNotice;
}

std::vector<Definition> Definitions() {
  // A range report carries a default span, which is counted back from the end when a request names
  // no start.
  auto range = [](std::string type, std::string title, Duration period, std::string label, std::string description) {
    return Definition{.Type = std::move(type), .Title = std::move(title), .Description = std::move(description),
                      .Kind = PeriodKind(PeriodRange), .DefaultPeriod = period,
                      .DefaultPeriodLabel = std::move(label), .Formats = AllFormats()};
  };
  // A point-in-time report has no default span and no label; ResolvePeriod ignores any period
  // given for it.
  auto point = [](std::string type, std::string title, std::string description) {
    return Definition{.Type = std::move(type), .Title = std::move(title), .Description = std::move(description),
                      .Kind = PeriodKind(PeriodPointInTime), .DefaultPeriod = Duration(0),
                      .DefaultPeriodLabel = "", .Formats = AllFormats()};
  };
  using std::chrono::hours;
  // This order is the catalogue order. Type strings must stay lower case, because ParseType
  // lower-cases the input before it matches.
  return {
      range("daily_backup", "Tagesbericht Sicherungen", hours(24), "letzte 24 Stunden",
            "Alle Sicherungsläufe eines Tages mit Ergebnis, Datenmenge und Dauer. Beantwortet die Frage, die morgens "
            "zuerst gestellt wird: Ist heute Nacht alles durchgelaufen?"),
      range("weekly_backup", "Wochenbericht Sicherungen", hours(24 * 7), "letzte 7 Tage",
            "Die Läufe einer Woche, zusätzlich nach Tagen aufgeschlüsselt. Zeigt Muster, die im Tagesbericht "
            "untergehen — etwa einen Auftrag, der immer freitags scheitert."),
      range("monthly_backup", "Monatsbericht Sicherungen", hours(24 * 30), "letzte 30 Tage",
            "Die Läufe eines Monats mit Aufschlüsselung je Auftrag. Die übliche Grundlage für eine Berichterstattung "
            "nach oben."),
      range("failed_backup", "Bericht gescheiterte Sicherungen", hours(24 * 7), "letzte 7 Tage",
            "Jeder gescheiterte Lauf und jeder Teilfehler einzeln, mit Fehlerklasse und Fehlercode. Teilfehler stehen "
            "ausdrücklich mit darin: Sie werden nicht wiederholt und verschwinden sonst aus dem Blick."),
      point("repository_capacity", "Bericht Repository-Kapazität",
            "Belegung, Zustand und Löschschutz aller Repositories. Ein Zustandsbericht, kein Verlauf — die Belegung "
            "wird nicht historisiert."),
      range("recovery", "Wiederherstellungsbericht", hours(24 * 30), "letzte 30 Tage",
            "Alle Wiederherstellungen eines Zeitraums mit Dauer, Datenmenge und Ergebnis. Die einzige Quelle für "
            "tatsächlich gemessene Wiederherstellungszeiten."),
      point("security", "Sicherheitsbericht",
            "Die Sicherheitsbewertung mit allen Befunden aus dem Security Center. Ein Zustandsbericht: Er beschreibt "
            "die Lage jetzt."),
      point("compliance", "Bericht für Prüfungen",
            "Technische Angaben, die bei einer Prüfung verlangt werden: Verschlüsselungsgrad, Löschschutz, zweiter "
            "Faktor, Prüfquote, Protokollierung. Dies ist keine Zertifizierung und ersetzt keine."),
      point("rpo_rto", "Bericht RPO und RTO",
            "Je Auftrag die zugesagte Wiederherstellungslage gegen die gemessene. RPO wird laufend gemessen; RTO nur "
            "dort, wo eine Wiederherstellung tatsächlich stattgefunden hat."),
  };
}

// An exact, case-sensitive linear match against a freshly built list. The element can be moved out
// because the list is local to this call. Callers pass an already normalised type.
std::optional<Definition> FindDefinition(std::string_view type) {
  for (auto& d : Definitions()) {
    if (d.Type == type) return std::move(d);
  }
  return std::nullopt;
}

std::string UnknownTypeMessage(std::string_view text) {
  return fmt::format("die reportart {} ist unbekannt", Quote(text));
}

// " Daily_Backup " becomes "daily_backup"; the error quotes the text as received, not the
// normalised form.
Result<ReportType> ParseType(std::string_view text) {
  std::string normalized = ToLower(TrimSpace(text));
  if (!FindDefinition(normalized)) return Fail(Error(UnknownTypeMessage(text)));
  return normalized;
}

Result<Format> ParseFormat(std::string_view text) {
  std::string normalized = ToLower(TrimSpace(text));
  // An absent or blank format defaults to JSON rather than failing.
  if (normalized.empty()) return Format(FormatJSON);
  if (normalized == FormatJSON || normalized == FormatCSV || normalized == FormatPDF) return normalized;
  return Fail(Error(fmt::format("das format {} ist unbekannt (erlaubt: json, csv, pdf)", Quote(text))));
}

Result<std::pair<Time, Time>> ResolvePeriod(std::optional<Time> from, std::optional<Time> to, Time now,
                                            const Definition& def) {
  // Both ends are the given now, not converted to UTC, so the pair is empty. The PDF header
  // detects this with Before and prints a state date instead of a range.
  if (def.Kind == PeriodPointInTime) return std::pair{now, now};
  Time end = to ? *to : now;
  // Example: weekly_backup with neither from nor to gives end = now and start = now − 168 h.
  Time start = from ? *from : end.Add(-def.DefaultPeriod);
  // A default period counted back from an end early in year 1 would begin before any time the
  // report can show.
  if (!InInputRange(start)) {
    return Fail(Error(fmt::format("der beginn des zeitraums läge vor dem {}",
                                  FormatRFC3339(MinimumInputTime()))));
  }
  // An empty range, with start equal to end, is refused as well as a reversed one.
  if (!start.Before(end)) return Fail(Error("der beginn des zeitraums liegt nicht vor seinem ende"));
  return std::pair{start.UTC(), end.UTC()};
}

// GeneratedAt is taken at creation, not from the period; Sections and Notes start empty for the
// builder to fill.
Report newReport(Time from, Time to, std::string generatedBy, const Definition& def) {
  return Report{.Type = def.Type, .Title = def.Title, .Description = def.Description, .PeriodFrom = from,
                .PeriodTo = to, .GeneratedAt = Now().UTC(), .GeneratedBy = std::move(generatedBy),
                .Sections = {}, .Notes = {}};
}

// Any other format, including json and unrecognised text, gets the JSON type.
std::string ContentType(std::string_view format) {
  if (format == FormatCSV) return "text/csv; charset=utf-8";
  if (format == FormatPDF) return "application/pdf";
  return "application/json; charset=utf-8";
}

// Divides by 1024 until the value is under 1024: 1536 gives v = 1.5, printed with one decimal and
// KiB. Anything left after the PiB step is shown in EiB.
std::string FormatBytes(double bytes) {
  if (bytes < 1024) return FormatFloat(bytes, 'f', 0) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = bytes / 1024;
  for (const char* unit : kUnits) {
    if (v < 1024) return FormatFloat(v, 'f', 1) + " " + unit;
    v /= 1024;
  }
  return FormatFloat(v, 'f', 1) + " EiB";
}

// Values above 0 and below 0.1 would print as 0.0, so they get the "< 0,1 %" marker. Otherwise the
// value gets one decimal with the dot turned into a comma, so 87.5 gives "87,5 %".
std::string FormatPercent(double percent) {
  if (percent > 0 && percent < 0.1) return "< 0,1 %";
  std::string text = FormatFloat(percent, 'f', 1);
  if (auto dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
  return text + " %";
}

std::string FormatDuration(double seconds) {
  // Negative, NaN and sub-second values go to milliseconds: 0.25 gives "250 ms".
  if (!(seconds >= 1)) return FormatFloat(seconds * 1000, 'f', 0) + " ms";
  // Whole nanoseconds, cut off; past what 64 bits hold the count stays at its largest value.
  constexpr double kMaxNanos = 9.2e18;
  double scaled = seconds * 1e9;
  int64_t nanos = scaled >= kMaxNanos ? static_cast<int64_t>(kMaxNanos) : static_cast<int64_t>(scaled);
  constexpr int64_t kSecond = 1'000'000'000;
  // The thresholds compare whole nanoseconds. 45.67 s gives "45.7 s", 90 s gives "1 min 30 s", and
  // 90000 s gives 25 hours, shown as "1 Tage 1 h".
  if (nanos < 60 * kSecond) return FormatFloat(static_cast<double>(nanos) / 1e9, 'f', 1) + " s";
  int64_t wholeSeconds = nanos / kSecond;
  if (nanos < 3600 * kSecond) return fmt::format("{} min {} s", wholeSeconds / 60, wholeSeconds % 60);
  int64_t hours = wholeSeconds / 3600;
  if (nanos < 24 * 3600 * kSecond) return fmt::format("{} h {} min", hours, (wholeSeconds / 60) % 60);
  return fmt::format("{} Tage {} h", hours / 24, hours % 24);
}

// Converts to UTC first, so an instant prints the same whatever zone it carries.
std::string FormatTimestamp(Time t) {
  Time::Civil c = t.UTC().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string trimNumber(double v) { return FormatFloat(v, 'f', -1); }

// Failure states are upper case; any status not listed is shown as received.
std::string runStatusLabel(std::string_view status) {
  if (status == "succeeded") return "erfolgreich";
  if (status == "partial_failure") return "TEILWEISE FEHLGESCHLAGEN";
  if (status == "failed") return "GESCHEITERT";
  if (status == "queued") return "eingereiht";
  if (status == "running") return "läuft";
  if (status == "cancelled") return "abgebrochen";
  return std::string(status);
}

std::string formatOptionalTime(const std::optional<Time>& t) { return t ? FormatTimestamp(*t) : "—"; }

// Needs both ends; a run that is still going or never started shows the placeholder.
std::string formatOptionalDuration(const std::optional<Time>& start, const std::optional<Time>& end) {
  if (!start || !end) return "—";
  return FormatDuration(std::chrono::duration<double>(end->Sub(*start)).count());
}

}  // namespace vantrel::reports
