#include "database/rows.h"

#include <charconv>

#include "database/result_data.h"

namespace vantrel::database {

int Row::ColumnCount() const { return PQnfields(res_->res); }
std::string Row::ColumnName(int col) const {
  const char* n = PQfname(res_->res, col);
  return n ? n : "";
}
int Row::ColumnIndex(std::string_view name) const {
  for (int i = 0; i < ColumnCount(); ++i) {
    if (ColumnName(i) == name) return i;
  }
  return -1;
}
bool Row::IsNull(int col) const { return PQgetisnull(res_->res, row_, col) != 0; }
std::string_view Row::Text(int col) const {
  return std::string_view(PQgetvalue(res_->res, row_, col),
                          static_cast<size_t>(PQgetlength(res_->res, row_, col)));
}

Status Row::CheckColumn(int col) const {
  if (col < 0 || col >= ColumnCount()) return Fail(Errorf("column index {} out of range", col));
  return Ok();
}

Error Row::ColumnError(int col, const Error& cause) const {
  return Errorf("can't scan column {} ({}): {}", col, ColumnName(col), cause);
}

size_t Rows::size() const { return res_ ? static_cast<size_t>(PQntuples(res_->res)) : 0; }
int Rows::ColumnCount() const { return res_ ? PQnfields(res_->res) : 0; }
std::string Rows::CommandTag() const {
  const char* t = res_ ? PQcmdStatus(res_->res) : nullptr;
  return t ? t : "";
}
int64_t Rows::RowsAffected() const {
  const char* t = res_ ? PQcmdTuples(res_->res) : nullptr;
  if (!t || !*t) return 0;
  int64_t n = 0;
  std::from_chars(t, t + std::char_traits<char>::length(t), n);
  return n;
}

}  // namespace vantrel::database
