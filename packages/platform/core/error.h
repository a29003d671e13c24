// Errors are values. An Error is cheap to copy (one shared pointer) and immutable. It carries its
// whole text (the chain already rendered, as the messages read), the causes it wraps, an optional
// sentinel identity, an optional errno and an optional typed payload. Callers test identity with
// Is(sentinel) through any depth of wrapping, and payloads with As<T>().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vantrel {

// A fixed error identity with its text. Declare once per package, at namespace scope:
//   inline const Sentinel ErrJobNotFound{"auftrag nicht gefunden"};
// Identity is the object's address, so two sentinels with one text stay distinct.
class Sentinel {
 public:
  constexpr explicit Sentinel(const char* text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  std::string_view Text() const { return text_; }

 private:
  const char* text_;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // The sentinel itself, unwrapped (its text is the sentinel's text).
  Error(const Sentinel& sentinel);  // NOLINT: implicit on purpose, `return Fail(ErrX)`

  // An error whose text is given in full and which wraps the given causes (the text normally
  // contains the causes' texts, as "%w" forms do).
  static Error Wrapping(std::string text, std::vector<Error> causes);
  // An error from an errno value: "<what>: das Betriebssystem meldet: <strerror>".
  static Error FromErrno(int errnum, std::string_view what);

  // The whole text, causes included.
  const std::string& Message() const;
  const std::string& what() const { return Message(); }

  // True when this error or any error it wraps is the sentinel.
  bool Is(const Sentinel& sentinel) const;
  // The first errno found in the chain, 0 when none.
  int Errno() const;
  // The wrapped errors (empty for a leaf).
  const std::vector<Error>& Causes() const;

  // Attaches a typed payload (a database error's SQLSTATE, an outside API's status, ...).
  template <class T>
  Error WithPayload(T payload) const {
    return WithPayloadImpl(std::make_shared<const T>(std::move(payload)), typeid(T));
  }
  // The first payload of type T in the chain, nullptr when none.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindPayload(typeid(T)));
  }
  // Returns a copy that is also identified by the sentinel (text unchanged).
  Error Mark(const Sentinel& sentinel) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Error WithPayloadImpl(std::shared_ptr<const void> payload, std::type_index type) const;
  const void* FindPayload(std::type_index type) const;
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    out.push_back(a);
  } else if constexpr (std::is_same_v<std::decay_t<A>, Sentinel>) {
    out.push_back(Error(a));
  }
  CollectCauses(out, rest...);
}
}  // namespace detail

// The "%w" forms: every Error or Sentinel argument is printed as its text and becomes a cause.
//   Errorf("{}: dem manifest fehlt die prüfsumme", ErrBackupIncomplete)
//   Errorf("das manifest konnte nicht gelesen werden: {}", err)
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (causes.empty()) return Error(std::move(text));
  return Error::Wrapping(std::move(text), std::move(causes));
}

// "<prefix>: <cause>", the most common wrapping.
Error Wrap(const Error& cause, std::string_view prefix);

}  // namespace vantrel

template <>
struct fmt::formatter<vantrel::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vantrel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
template <>
struct fmt::formatter<vantrel::Sentinel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vantrel::Sentinel& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.Text(), ctx);
  }
};

// Early return on failure. VANTREL_TRY(status_expr); VANTREL_ASSIGN_OR_RETURN(auto x, result_expr);
#define VANTREL_CONCAT_INNER(a, b) a##b
#define VANTREL_CONCAT(a, b) VANTREL_CONCAT_INNER(a, b)
#define VANTREL_TRY(expr)                                        \
  do {                                                           \
    auto&& vantrel_try_result_ = (expr);                         \
    if (!vantrel_try_result_) {                                  \
      return ::vantrel::Fail(std::move(vantrel_try_result_).error()); \
    }                                                            \
  } while (0)
#define VANTREL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)  \
  auto tmp = (expr);                                   \
  if (!tmp) return ::vantrel::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define VANTREL_ASSIGN_OR_RETURN(lhs, expr) \
  VANTREL_ASSIGN_OR_RETURN_IMPL(VANTREL_CONCAT(vantrel_aor_, __LINE__), lhs, expr)
