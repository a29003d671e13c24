// The vocabulary of the charts: the catalogue of what can be drawn, a resolved time window with
// its bucket grid, and the records in which a chart travels to the client. Pure values, no I/O.
//
// A data point without a value means "no data", never the value 0: every reader checks
// has_value before it looks at value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::metrics {

inline const Sentinel ErrInvalidWindow{"der auswertungszeitraum ist unbrauchbar"};
inline const Sentinel ErrUnknownChart{"das diagramm ist nicht bekannt"};
inline const Sentinel ErrChartUnavailable{"fuer dieses diagramm gibt es keine datengrundlage"};
inline const Sentinel ErrInvalidRepositoryFilter{"die repositorykennung ist keine gueltige uuid"};

using SeriesUnit = std::string;
inline constexpr std::string_view UnitCount = "count";
inline constexpr std::string_view UnitSeconds = "seconds";
inline constexpr std::string_view UnitBytesPerSecond = "bytes_per_second";
inline constexpr std::string_view UnitBytes = "bytes";
inline constexpr std::string_view UnitPercent = "percent";

using TimeRange = std::string;
inline constexpr std::string_view Range1h = "1h";
inline constexpr std::string_view Range24h = "24h";
inline constexpr std::string_view Range7d = "7d";
inline constexpr std::string_view Range30d = "30d";
inline constexpr std::string_view Range90d = "90d";
inline constexpr std::string_view Range1y = "1y";
inline constexpr std::string_view RangeCustom = "custom";

// Every range a request may name, in the order the catalogue route lists them.
std::vector<TimeRange> Ranges();

// The most points a grid ever has; a custom window wider than this many buckets loses its tail.
inline constexpr int64_t kMaxPoints = 500;

struct ChartDefinition {
  std::string Metric;
  std::string Title;
  std::string Description;
  SeriesUnit Unit;
  std::string Source;
  bool Available = false;
  std::string UnavailableReason;
};

// The 13 charts in catalogue order; a fresh list on every call.
std::vector<ChartDefinition> Catalog();

// [From, To) in UTC, cut into buckets of BucketWidth starting at From.
struct Window {
  TimeRange Range;
  Time From;
  Time To;
  Duration BucketWidth{0};

  // The buckets that cover the window: ceil((To - From) / BucketWidth); 0 for a width <= 0.
  int64_t BucketCount() const;
};

struct DataPoint {
  Time Timestamp;
  double Value = 0;
  bool HasValue = false;
  int64_t SampleCount = 0;
};

struct Series {
  std::string Name;
  std::string Label;
  SeriesUnit Unit;
  std::vector<DataPoint> Points;

  int64_t PointsWithValue() const;
};

struct Chart {
  std::string Metric;
  std::string Title;
  std::string Description;
  metrics::Window Window;
  std::vector<metrics::Series> Series;
  std::string Note;

  bool HasAnyData() const;
  // Warns the reader of an empty chart or of one too thin for a statement about a trend.
  void AddAssessmentNote();
};

// The window of a request at `now`. customFrom and customTo count only for "custom" and are the
// zero time when not given. Fails with ErrInvalidWindow and the reason.
Result<Window> ResolveWindow(std::string_view range, Time customFrom, Time customTo, Time now);

// What a chart request asks for besides the chart's name: its window and repository filter.
struct ChartQuery {
  metrics::Window Window;
  std::optional<UUID> Repository;
};

// The query of a chart request at `now`, checked in this order: the window (an empty range
// means "7d"; ErrInvalidWindow as ResolveWindow gives it), then the repository filter (empty
// means none, otherwise a UUID, else ErrInvalidRepositoryFilter).
Result<ChartQuery> ResolveChartQuery(std::string_view range, Time customFrom, Time customTo,
                                     std::string_view repositoryID, Time now);

// The empty grid: BucketCount points (at most kMaxPoints), point i at From + i * BucketWidth.
std::vector<DataPoint> BuildEmptyPoints(const Window& window);

// The grid point of t among n points, or nothing when t lies outside [From, To) or past the grid.
std::optional<int64_t> BucketIndexOf(const Window& window, Time t, int64_t n);

}  // namespace vantrel::metrics
