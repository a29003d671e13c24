// Results of a statement and the interface every way of running one shares (Pool, Tx, Conn).
//
// A Rows object holds the whole result in memory; Row is a cheap view into it and stays valid
// as long as a copy of its Rows (or of any Row of it) lives. Scanning converts the text forms of
// values.h; a NULL can only go into a std::optional.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "database/errors.h"
#include "database/values.h"

namespace vantrel::database {

namespace detail {
struct ResultData;  // owns the libpq result
}

class Row {
 public:
  int ColumnCount() const;
  std::string ColumnName(int col) const;
  // The index of the first column with that name, -1 when none.
  int ColumnIndex(std::string_view name) const;
  bool IsNull(int col) const;
  // The raw text of a column ("" for NULL).
  std::string_view Text(int col) const;

  // Converts one column into out; NULL only into a std::optional.
  template <class T>
  Status ScanColumn(int col, T& out) const {
    VANTREL_TRY(CheckColumn(col));
    Status st = Ok();
    if constexpr (detail::IsOptional<T>::value) {
      if (IsNull(col)) {
        out.reset();
        return Ok();
      }
      typename T::value_type v{};
      st = DecodeText(Text(col), v);
      if (st) out = std::move(v);
    } else {
      if (IsNull(col)) return Fail(ColumnError(col, detail::NullIntoNonOptional()));
      st = DecodeText(Text(col), out);
    }
    if (!st) return Fail(ColumnError(col, st.error()));
    return Ok();
  }

  template <class T>
  Result<T> Get(int col) const {
    T v{};
    VANTREL_TRY(ScanColumn(col, v));
    return v;
  }
  template <class T>
  Result<T> Get(std::string_view name) const {
    return Get<T>(ColumnIndex(name));
  }

  // Scans every column in order; the number of destinations must equal the column count.
  template <class... T>
  Status Scan(T&... out) const {
    if (static_cast<int>(sizeof...(T)) != ColumnCount()) {
      return Fail(Errorf("number of field descriptions must equal number of destinations, got {} and {}",
                         ColumnCount(), sizeof...(T)));
    }
    int col = 0;
    Status st = Ok();
    ((st = st ? ScanColumn(col++, out) : st), ...);
    return st;
  }

 private:
  friend class Rows;
  Row(std::shared_ptr<const detail::ResultData> res, int row) : res_(std::move(res)), row_(row) {}
  Status CheckColumn(int col) const;
  Error ColumnError(int col, const Error& cause) const;
  std::shared_ptr<const detail::ResultData> res_;
  int row_ = 0;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const detail::ResultData> res) : res_(std::move(res)) {}

  size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](size_t i) const { return Row(res_, static_cast<int>(i)); }
  Row front() const { return (*this)[0]; }
  int ColumnCount() const;
  // Rows affected by INSERT, UPDATE, DELETE, ... (0 for other commands).
  int64_t RowsAffected() const;
  std::string CommandTag() const;

  class iterator {
   public:
    iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_;
    size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::shared_ptr<const detail::ResultData> res_;
};

// A statement that runs on nearly every request (an agent's token check, say): each connection
// prepares it once and runs it by name after that, so the server neither parses nor plans it
// again. Only for statements whose best plan does not depend on the values passed (a look-up by
// key or by an indexed column): the server may settle on one generic plan for all values.
struct Prepared {
  std::string_view sql;
};

// Runs statements. Parameters are positional ($1, $2, ...) and never spliced into the SQL.
// A statement without parameters goes through the simple protocol and may hold several
// statements (the result is that of the last one).
class Querier {
 public:
  virtual ~Querier() = default;

  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... args) {
    return Run(ctx, sql, std::vector<Arg>{Arg(args)...});
  }
  template <class... A>
  Result<Rows> Query(const Context& ctx, Prepared stmt, const A&... args) {
    return RunPrepared(ctx, stmt.sql, std::vector<Arg>{Arg(args)...});
  }
  // The first row; ErrNoRows when there is none.
  template <class... A>
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const A&... args) {
    return firstRow(Run(ctx, sql, std::vector<Arg>{Arg(args)...}));
  }
  template <class... A>
  Result<Row> QueryRow(const Context& ctx, Prepared stmt, const A&... args) {
    return firstRow(RunPrepared(ctx, stmt.sql, std::vector<Arg>{Arg(args)...}));
  }
  // The number of rows affected.
  template <class... A>
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    VANTREL_ASSIGN_OR_RETURN(Rows rows, Run(ctx, sql, std::vector<Arg>{Arg(args)...}));
    return rows.RowsAffected();
  }
  template <class... A>
  Result<int64_t> Exec(const Context& ctx, Prepared stmt, const A&... args) {
    VANTREL_ASSIGN_OR_RETURN(Rows rows, RunPrepared(ctx, stmt.sql, std::vector<Arg>{Arg(args)...}));
    return rows.RowsAffected();
  }

  // The primitive the helpers above use. It returns promptly when ctx ends: the running
  // statement is cancelled on the server and the context's error is returned.
  virtual Result<Rows> Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) = 0;
  // Run for a Prepared statement; where nothing prepares, it is Run.
  virtual Result<Rows> RunPrepared(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
    return Run(ctx, sql, std::move(args));
  }

 private:
  static Result<Row> firstRow(Result<Rows> rows) {
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(ErrNoRows);
    return rows->front();
  }
};

}  // namespace vantrel::database
