#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace toolstow {

// The failure of an orderly operation. `message` is the final text the user
// sees; `code` keeps the errno behind it, when there is one, so that callers
// that stop the run can show the system error's debug form.
struct Error {
  std::string message;
  int code = 0;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(state_); }
  Error&& take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }
  Error&& take_error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

// "Permission denied (os error 13)": the one place an errno becomes text.
Error sys_error(int errnum);

// "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }".
std::string sys_error_debug(int errnum);

// The symbolic name of an errno value, such as "EFAULT".
std::string errno_name(int errnum);

}  // namespace toolstow

#define TOOLSTOW_CONCAT_INNER(a, b) a##b
#define TOOLSTOW_CONCAT(a, b) TOOLSTOW_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function, if it has one.
#define TRY(expr)                                                      \
  do {                                                                 \
    auto&& try_result_ = (expr);                                       \
    if (!try_result_.ok()) return std::move(try_result_).take_error(); \
  } while (false)

// TRY_ASSIGN(UniqueFd fd, open_read(path)); declares `fd` in the enclosing
// scope, so it cannot be a do/while statement; it is still a plain statement.
#define TRY_ASSIGN(decl, expr) \
  TRY_ASSIGN_IMPL(TOOLSTOW_CONCAT(try_assign_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  decl = std::move(tmp).value()
