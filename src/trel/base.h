// Text cleaning and value rendering: how an attribute value of any kind is
// turned into the form a log item stores and writes.
#pragma once

#include <any>
#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "trel/error.h"
#include "trel/zoned_time.h"

namespace trel {

// Integers that differ from plain unsigned integers only in how they are
// rendered: an address as sixteen hex digits, HexN as fixed-width hex.
struct Addr {
  std::uintptr_t value;
};
struct Hex8 {
  std::uint8_t value;
};
struct Hex16 {
  std::uint16_t value;
};
struct Hex32 {
  std::uint32_t value;
};
struct Hex64 {
  std::uint64_t value;
};

// A byte string: kept unchanged and written as a hex dump.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

using Lines = std::vector<std::string>;

struct Value;

// A pointer stored as it is and rendered only when the item is written, so
// the record shows the pointed-to value as it is at that moment.
struct Ref {
  const void* target;
  Value (*render)(const void* target);
};

// A value kept unrendered (the key of a malformed attribute pair). Wrapped
// so that std::any's catch-all constructor never captures a text by mistake.
struct Unrendered {
  std::any value;
};

// The stored form of an attribute value. monostate is "no value".
struct Value : std::variant<std::monostate, std::string, Lines, Bytes, Ref, Unrendered> {
  using variant::variant;
};

using Attributes = std::map<std::string, Value>;

// Cleans a text and splits it into lines: trailing blanks and line ends go,
// CR LF and lone CR become line ends, other white space becomes a blank,
// characters that are not printable are dropped and invalid UTF-8 bytes
// become U+FFFD. Always at least one line.
Lines strs(std::string_view text);

// strs of a text as a stored value: one line as a text, several as a list.
Value textValue(std::string_view text);

// Number and time texts used by stringify.
std::string formatFloat(double value);                       // 0.5, 1e+06, 2.5e-05
std::string formatComplex(std::complex<double> value);       // (1+2i)
std::string formatDuration(std::chrono::nanoseconds value);  // 1h0m0s, 1.5ms
std::string formatHex(std::uint64_t value, int digits);
std::string formatPointer(const void* pointer);  // 0x7ffc...

// The canonical hex-and-ASCII dump of bytes (16 a line, no closing offset
// line, no trailing white space); empty for no bytes.
std::string hexDump(std::string_view bytes);

// The demangled name of a type, for messages that name a type.
std::string demangle(const char* mangled);
template <class T>
std::string typeName() {
  return demangle(typeid(T).name());
}

// The text of a value that has no rendering of its own: what fmt makes of
// it when it can, otherwise its type name in angle brackets.
template <class T>
std::string defaultText(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_enum_v<U>) {
    return fmt::to_string(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (fmt::is_formattable<U>::value) {
    return fmt::format("{}", value);
  } else {
    return "<" + typeName<U>() + ">";
  }
}

namespace detail {

template <class T>
struct IsComplex : std::false_type {};
template <class F>
struct IsComplex<std::complex<F>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsSystemTime : std::false_type {};
template <class D>
struct IsSystemTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                                std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                                (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
inline constexpr bool kIsByteString =
    std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<std::byte>> ||
    std::is_same_v<T, std::vector<std::uint8_t>> || std::is_same_v<T, std::span<const std::byte>>;

// The kinds a pointer may point to and still be rendered by value.
template <class T>
inline constexpr bool kRenderedThroughPointer =
    std::is_arithmetic_v<T> || std::is_same_v<T, Addr> || std::is_same_v<T, Hex8> || std::is_same_v<T, Hex16> ||
    std::is_same_v<T, Hex32> || std::is_same_v<T, Hex64> || IsComplex<T>::value || kIsText<T> || kIsByteString<T> ||
    std::is_same_v<T, ZonedTime> || IsSystemTime<T>::value || IsDuration<T>::value || std::is_same_v<T, Error>;

}  // namespace detail

template <class T>
Value ptrToString(const T* pointer);

// The stored form of one attribute value. The kinds are tried in this order,
// so that, e.g., a bool is a truth value and a const char* is a text, not a
// pointer. A char counts as a (small) integer.
template <class T>
Value stringify(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return std::string(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<U>) {
    return fmt::to_string(value);
  } else if constexpr (std::is_same_v<U, Addr>) {
    return formatHex(value.value, 2 * sizeof(std::uintptr_t));
  } else if constexpr (std::is_same_v<U, Hex8> || std::is_same_v<U, Hex16> || std::is_same_v<U, Hex32> ||
                       std::is_same_v<U, Hex64>) {
    return formatHex(value.value, 2 * sizeof(value.value));
  } else if constexpr (std::is_floating_point_v<U>) {
    return formatFloat(static_cast<double>(value));
  } else if constexpr (detail::IsComplex<U>::value) {
    return formatComplex(std::complex<double>(value));
  } else if constexpr (detail::kIsText<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (value == nullptr) return std::string("<nil>");
    }
    return textValue(std::string_view(value));
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return value;
  } else if constexpr (detail::kIsByteString<U>) {
    return Bytes{std::string(reinterpret_cast<const char*>(value.data()), value.size())};
  } else if constexpr (std::is_same_v<U, ZonedTime>) {
    return value.rfc3339();
  } else if constexpr (detail::IsSystemTime<U>::value) {
    return ZonedTime::local(std::chrono::time_point_cast<std::chrono::nanoseconds>(value)).rfc3339();
  } else if constexpr (detail::IsDuration<U>::value) {
    return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (std::is_same_v<U, Error>) {
    return textValue(value.message());
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return std::string("<nil>");
  } else if constexpr (std::is_pointer_v<U> && std::is_object_v<std::remove_pointer_t<U>>) {
    using Target = std::remove_cv_t<std::remove_pointer_t<U>>;
    return Ref{value, [](const void* target) { return ptrToString(static_cast<const Target*>(target)); }};
  } else {
    return textValue(defaultText(value));
  }
}

// The stored form of the value behind a pointer: rendered by its kind when
// stringify has a row for it, else the pointer's own text. A null pointer
// renders as "<nil>".
template <class T>
Value ptrToString(const T* pointer) {
  if (pointer == nullptr) return std::string("<nil>");
  using U = std::remove_cv_t<T>;
  if constexpr (detail::kRenderedThroughPointer<U>) {
    return stringify(*pointer);
  } else {
    return formatPointer(pointer);
  }
}

// The same for a pointer already stored in an attribute.
Value ptrToString(const Ref& ref);

}  // namespace trel
