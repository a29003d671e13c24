// Internal: the libpq result behind Rows and Row.
#pragma once

#include <libpq-fe.h>

namespace vantrel::database::detail {

struct ResultData {
  explicit ResultData(PGresult* r) : res(r) {}
  ~ResultData() { PQclear(res); }
  ResultData(const ResultData&) = delete;
  ResultData& operator=(const ResultData&) = delete;
  PGresult* res;
};

}  // namespace vantrel::database::detail
