/*
 * Writes a report as CSV or JSON, hands PDF to WritePDF, and derives the download file name. For
 * CSV, WriteCSV sends the byte-order mark straight to the writer, then emits the header lines,
 * each section's metrics and tables, and the notes as records. WriteRecord joins fields that
 * AppendField quotes as needed. bufferedWriter batches short lines into writer calls of up to 4096
 * bytes, while a line of 4096 bytes or more goes out in its own call. The final Flush writes the
 * last partial batch, and every step stops at the first error.
 */
#include "reports/export.h"

#include "core/text.h"
#include "reports/model_json.h"

namespace vantrel::reports {

namespace {

// Records go through a buffer of 4096 bytes; the first error of the writer is kept and ends
// the writing.
class bufferedWriter {
 public:
  explicit bufferedWriter(const Writer& w) : w_(w) {}
  // Flushes first when the line would not fit, so output order is kept even for a long line
  // written directly. E.g. with 4000 bytes buffered, a 200-byte line flushes the 4000 and buffers
  // the 200. A line is never split across writer calls.
  Status Append(std::string_view data) {
    if (buf_.size() + data.size() > kSize) VANTREL_TRY(Flush());
    if (data.size() >= kSize) return w_(data);
    buf_.append(data);
    return Ok();
  }
  Status Flush() {
    if (buf_.empty()) return Ok();
    Status st = w_(buf_);
    // The buffer is emptied even when the writer fails.
    buf_.clear();
    return st;
  }

 private:
  static constexpr size_t kSize = 4096;
  // Only a reference is held, so the Writer must outlive this object, as it does inside WriteCSV.
  const Writer& w_;
  std::string buf_;
};

// Quotes a field that contains a comma, a quote, CR or LF; the field "\." itself; and a field
// whose first code point TrimSpace removes entirely, e.g. " vorn". The empty field stays bare,
// which writeCSVBlank relies on.
bool NeedsQuotes(std::string_view field) {
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  if (field.empty()) return false;
  DecodedRune first = DecodeRune(field);
  return first.size > 0 && !TrimSpace(field.substr(0, first.size)).size();
}

void AppendField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  // Each quote is doubled inside the quotes, e.g. x"y becomes "x""y".
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

Status WriteRecord(bufferedWriter& w, const std::vector<std::string_view>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line.push_back(',');
    AppendField(line, fields[i]);
  }
  line.push_back('\n');
  return w.Append(line);
}

// A single empty field, written as just a newline, separates the blocks.
Status writeCSVBlank(bufferedWriter& w) { return WriteRecord(w, {""}); }

// Three row shapes. An unknown metric leaves the value empty and prefixes its reason. A text
// metric fills only the value. A number goes out raw via trimNumber with its unit code, never as a
// display text.
std::vector<std::string> metricCSVRow(const Metric& m) {
  if (!m.IsKnown) return {m.Label, "", m.Unit, "nicht gemessen: " + m.UnknownReason};
  if (!m.Text.empty()) return {m.Label, m.Text, "", ""};
  return {m.Label, trimNumber(m.Value), m.Unit, ""};
}

Status writeCSVTable(bufferedWriter& w, const Table& t) {
  VANTREL_TRY(writeCSVBlank(w));
  VANTREL_TRY(WriteRecord(w, {t.Title}));
  // An empty table writes no column row, only its notice in the second column.
  if (t.Rows.empty()) return WriteRecord(w, {"", emptyNoticeOf(t)});
  VANTREL_TRY(WriteRecord(w, std::vector<std::string_view>(t.Columns.begin(), t.Columns.end())));
  for (const auto& row : t.Rows) {
    VANTREL_TRY(WriteRecord(w, std::vector<std::string_view>(row.begin(), row.end())));
  }
  return Ok();
}

Status writeCSVSection(bufferedWriter& w, const Section& s) {
  VANTREL_TRY(writeCSVBlank(w));
  VANTREL_TRY(WriteRecord(w, {s.Title}));
  if (!s.Metrics.empty()) {
    VANTREL_TRY(WriteRecord(w, {"Kennzahl", "Wert", "Einheit", "Anmerkung"}));
    for (const auto& m : s.Metrics) {
      auto row = metricCSVRow(m);
      VANTREL_TRY(WriteRecord(w, std::vector<std::string_view>(row.begin(), row.end())));
    }
  }
  for (const auto& t : s.Tables) VANTREL_TRY(writeCSVTable(w, t));
  return Ok();
}

}  // namespace

// Formats are compared exactly, so callers pass the normalised lower-case name.
Status Write(const Writer& w, const Report& report, std::string_view format) {
  if (format == FormatCSV) return WriteCSV(w, report);
  if (format == FormatPDF) return WritePDF(w, report);
  if (format == FormatJSON) return WriteJSON(w, report);
  return Fail(Error(fmt::format("das format {} ist unbekannt", Quote(format))));
}

Status WriteJSON(const Writer& w, const Report& report) {
  VANTREL_ASSIGN_OR_RETURN(std::string text, json::Encode(report, true));
  text.push_back('\n');
  return w(text);
}

Status WriteCSV(const Writer& w, const Report& report) {
  // Written outside the buffer as the very first call; if it fails, nothing else is written.
  VANTREL_TRY(w("\xEF\xBB\xBF"));
  bufferedWriter out(w);
  VANTREL_TRY(WriteRecord(out, {"Bericht", report.Title}));
  VANTREL_TRY(WriteRecord(out, {"Art", report.Type}));
  VANTREL_TRY(WriteRecord(out, {"Zeitraum von", FormatTimestamp(report.PeriodFrom)}));
  VANTREL_TRY(WriteRecord(out, {"Zeitraum bis", FormatTimestamp(report.PeriodTo)}));
  VANTREL_TRY(WriteRecord(out, {"Erzeugt am", FormatTimestamp(report.GeneratedAt)}));
  if (!report.GeneratedBy.empty()) VANTREL_TRY(WriteRecord(out, {"Erzeugt von", report.GeneratedBy}));
  for (const auto& s : report.Sections) VANTREL_TRY(writeCSVSection(out, s));
  if (!report.Notes.empty()) {
    VANTREL_TRY(writeCSVBlank(out));
    VANTREL_TRY(WriteRecord(out, {"Hinweise"}));
    for (const auto& note : report.Notes) VANTREL_TRY(WriteRecord(out, {"", note}));
  }
  return out.Flush();
}

std::string FileName(const Report& report, std::string_view format) {
  // Fractional seconds are dropped, e.g. generation at 07:08:09.5 UTC on 2024-05-02 gives
  // 20240502-070809.
  Time::Civil c = report.GeneratedAt.UTC().ToCivil();
  return fmt::format("vantrel-{}-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{}", report.Type, c.year, c.month, c.day,
                     c.hour, c.minute, c.second, format);
}

std::string SanitizeFileName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    DecodedRune r = DecodeRune(name);
    // A zero size from DecodeRune is treated as one byte, so the loop always advances. A
    // multi-byte code point is consumed whole and replaced by a single "-".
    size_t size = r.size == 0 ? 1 : r.size;
    char c = name[0];
    bool allowed = size == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '.' || c == '_' || c == '-');
    out.push_back(allowed ? c : '-');
    name.remove_prefix(size);
  }
  return out;
}

}  // namespace vantrel::reports
