// The neutral report model every report shares (a header, sections of metrics and tables, and
// notes), the catalogue of report types, the parsing of a requested type and format, the
// reporting period, and the German display formats of counts, bytes, percentages, durations and
// instants. Values only; nothing here touches the database.
//
// A value that cannot be determined is an unknown metric with a reason, never a 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/time.h"

namespace vantrel::reports {

using ReportType = std::string;
using PeriodKind = std::string;
using Format = std::string;
using Unit = std::string;

inline constexpr std::string_view PeriodRange = "range";
inline constexpr std::string_view PeriodPointInTime = "point_in_time";

inline constexpr std::string_view FormatJSON = "json";
inline constexpr std::string_view FormatCSV = "csv";
inline constexpr std::string_view FormatPDF = "pdf";

inline constexpr std::string_view UnitCount = "count";
inline constexpr std::string_view UnitBytes = "bytes";
inline constexpr std::string_view UnitPercent = "percent";
inline constexpr std::string_view UnitSeconds = "seconds";
inline constexpr std::string_view UnitBytesPerSecond = "bytes_per_second";

// What an empty table shows when it names nothing better.
inline constexpr std::string_view kDefaultEmptyNotice = "Keine Einträge im gewählten Zeitraum.";

struct Metric {
  std::string Label;
  double Value = 0;
  reports::Unit Unit;
  std::string Text;
  bool IsKnown = false;
  std::string UnknownReason;

  // The text that stands for the metric in the PDF and in any view.
  std::string Display() const;
};

Metric KnownMetric(std::string label, double value, std::string_view unit);
Metric TextMetric(std::string label, std::string text);
Metric UnknownMetric(std::string label, std::string_view unit, std::string reason);

struct Table {
  std::string Title;
  std::vector<std::string> Columns;
  std::vector<std::vector<std::string>> Rows;
  std::string EmptyNotice;
};
// The table's notice, or the default one when it has none.
std::string emptyNoticeOf(const Table& table);

struct Section {
  std::string Title;
  std::string Description;
  std::vector<Metric> Metrics;
  std::vector<Table> Tables;
};

struct Report {
  ReportType Type;
  std::string Title;
  std::string Description;
  Time PeriodFrom;
  Time PeriodTo;
  Time GeneratedAt;
  std::string GeneratedBy;
  std::vector<Section> Sections;
  std::vector<std::string> Notes;

  // Formats a note printf-style ("%d", "%s", "%v" of a list) and appends it.
  template <class... Args>
  void AddNote(fmt::format_string<Args...> format, Args&&... args) {
    Notes.push_back(fmt::format(format, std::forward<Args>(args)...));
  }
};

struct Definition {
  ReportType Type;
  std::string Title;
  std::string Description;
  PeriodKind Kind;
  Duration DefaultPeriod{0};
  std::string DefaultPeriodLabel;
  std::vector<Format> Formats;
};

// The nine definitions in catalogue order; a fresh list on every call.
std::vector<Definition> Definitions();
std::optional<Definition> FindDefinition(std::string_view type);

// Trimmed and lower-cased; refused with the text as received when it names no report.
Result<ReportType> ParseType(std::string_view text);
// Trimmed and lower-cased; empty means "json".
Result<Format> ParseFormat(std::string_view text);
// The period of a request: [from, to) for a range report, (now, now) for a point in time.
Result<std::pair<Time, Time>> ResolvePeriod(std::optional<Time> from, std::optional<Time> to, Time now,
                                            const Definition& def);
std::string UnknownTypeMessage(std::string_view text);

Report newReport(Time from, Time to, std::string generatedBy, const Definition& def);

// "text/csv; charset=utf-8", "application/pdf" or "application/json; charset=utf-8".
std::string ContentType(std::string_view format);

std::string FormatBytes(double bytes);
std::string FormatDuration(double seconds);
std::string FormatPercent(double percent);
std::string FormatTimestamp(Time t);
// The shortest plain decimal text that reads back as the same double ("87.5", "1048576").
std::string trimNumber(double v);

std::string runStatusLabel(std::string_view status);
std::string formatOptionalTime(const std::optional<Time>& t);
std::string formatOptionalDuration(const std::optional<Time>& start, const std::optional<Time>& end);

}  // namespace vantrel::reports
