// One error value for everything below the public commands: what failed and
// why, with the operating system's error code where a system call failed.
//
//   Error Rename(...) {
//     if (!::MoveFileExW(...)) return Error::System("cannot rename " + from + " to " + to);
//     return Error::Ok();
//   }
//   if (Error e = Rename(a, b); !e.ok()) return e.Context("placing " + target);
//
//   Expected<std::uint64_t> size = FileSize(path);
//   if (!size) return size.error();
//
// Error::System captures errno (POSIX) or GetLastError() (Windows) at the
// point of failure and spells it in the message, so a caller never invents a
// reason. The public commands turn these values into their states, Booleans
// and LastError() at the edge; an Error never leaves a command as an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vexl {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  static Error Ok() { return {}; }
  // A failure with its whole message ("cannot open X: the file is a folder").
  static Error Fail(std::string message) { return Error(std::move(message), 0); }
  // A failed system call: captures the calling thread's last OS error now and
  // appends its text: "cannot open X: Permission denied".
  static Error System(std::string what);
  // The same with an OS code already in hand (errno, GetLastError(), a
  // registry call's return value).
  static Error System(std::string what, std::int32_t code);

  bool ok() const { return !FFailed; }
  bool failed() const { return FFailed; }
  // True on success, as for Expected: "if (SetPathAge(p, age)) ...".
  explicit operator bool() const { return !FFailed; }
  // "what: why"; empty on success.
  const std::string& Message() const { return FMessage; }
  // The OS error code, 0 when the failure did not come from the system.
  std::int32_t OSCode() const { return FCode; }

  // Prefixes the message with what the caller was doing:
  // "placing C:\x\a.dll: cannot rename ...". Success stays success.
  Error Context(const std::string& doing) const&;
  Error Context(const std::string& doing) &&;

 private:
  Error(std::string message, std::int32_t code) : FFailed(true), FMessage(std::move(message)), FCode(code) {}
  bool FFailed = false;
  std::string FMessage;
  std::int32_t FCode = 0;
};

// The text the system gives for an OS error code (strerror, FormatMessage),
// never empty.
std::string SystemErrorText(std::int32_t code);
// The calling thread's last OS error (errno, GetLastError()).
std::int32_t LastSystemError();

// A value or the Error that prevented it.
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : FData(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : FData(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const { return FData.index() == 0; }
  bool ok() const { return FData.index() == 0; }
  T& value() & { return std::get<0>(FData); }
  const T& value() const& { return std::get<0>(FData); }
  T&& value() && { return std::get<0>(std::move(FData)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }
  // The failure; success when a value is held.
  Error error() const { return ok() ? Error::Ok() : std::get<1>(FData); }

 private:
  std::variant<T, Error> FData;
};

}  // namespace vexl
