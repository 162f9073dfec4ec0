#include "trel/base.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <utf8proc.h>

#include "trel/utf8.h"

namespace trel {

namespace {

bool isPrintable(char32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

}  // namespace

Lines strs(std::string_view text) {
  // Only these four are cut from the end, so a text that ends in, say, a
  // no-break space keeps it (as a blank).
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);

  Lines lines(1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::decode(text, pos);
    if (c == U'\r' && pos < text.size() && text[pos] == '\n') c = utf8::decode(text, pos);
    if (c == U'\r' || c == U'\n') {
      lines.emplace_back();
    } else if (c == utf8::kInvalid) {
      utf8::append(lines.back(), utf8::kReplacement);
    } else if (utf8::isBlank(c)) {
      // White space that a cleaned text keeps as one blank: the same
      // blanks the answer reader skips (line ends are handled above).
      lines.back() += ' ';
    } else if (isPrintable(c)) {
      utf8::append(lines.back(), c);
    }
  }
  return lines;
}

Value textValue(std::string_view text) {
  Lines lines = strs(text);
  if (lines.size() == 1) return std::move(lines.front());
  return lines;
}

std::string formatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // fmt's default form has the shortest digits that read back to the same
  // value, but picks its notation by its own rule; the digits and the decimal
  // exponent are taken from it and laid out by this one. (std::to_chars would
  // do the same, but pulls libm into the binary for a path never taken.)
  const std::string shortest = fmt::format("{}", value);
  std::string digits;
  int pointAt = -1;  // digits before the decimal point
  int exponent = 0;
  for (std::size_t i = 0; i < shortest.size(); ++i) {
    const char c = shortest[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '.') {
      pointAt = static_cast<int>(digits.size());
    } else if (c == 'e') {
      exponent = std::atoi(shortest.c_str() + i + 1);
      break;
    }
  }
  if (pointAt < 0) pointAt = static_cast<int>(digits.size());
  // Normalise to d.ddd × 10^exponent with no leading or trailing zeros.
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return std::signbit(value) ? "-0" : "0";
  exponent += pointAt - static_cast<int>(first) - 1;
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);

  std::string text = std::signbit(value) ? "-" : "";
  const int count = static_cast<int>(digits.size());
  if (exponent < -4 || exponent >= 6) {
    text += digits[0];
    if (count > 1) text += "." + digits.substr(1);
    text += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  } else if (exponent < 0) {
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (count <= exponent + 1) {
    text += digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    text += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
            digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return text;
}

std::string formatComplex(std::complex<double> value) {
  std::string imaginary = formatFloat(value.imag());
  if (imaginary.front() != '-' && imaginary.front() != '+') imaginary.insert(0, 1, '+');
  return "(" + formatFloat(value.real()) + imaginary + "i)";
}

std::string formatDuration(std::chrono::nanoseconds value) {
  const long long count = value.count();
  if (count == 0) return "0s";
  // Negate in unsigned arithmetic so the most negative duration works too.
  const unsigned long long magnitude =
      count < 0 ? 0ULL - static_cast<unsigned long long>(count) : static_cast<unsigned long long>(count);
  const std::string sign = count < 0 ? "-" : "";

  // ".5" for a fraction of 500 in units of 1000: digits without trailing zeros.
  auto fraction = [](unsigned long long part, int digits) -> std::string {
    if (part == 0) return "";
    std::string text = fmt::format(".{:0{}}", part, digits);
    text.erase(text.find_last_not_of('0') + 1);
    return text;
  };

  constexpr unsigned long long kSecond = 1'000'000'000;
  if (magnitude < 1000) return sign + fmt::to_string(magnitude) + "ns";
  if (magnitude < 1'000'000) return sign + fmt::to_string(magnitude / 1000) + fraction(magnitude % 1000, 3) + "µs";
  if (magnitude < kSecond) {
    return sign + fmt::to_string(magnitude / 1'000'000) + fraction(magnitude % 1'000'000, 6) + "ms";
  }
  const unsigned long long seconds = magnitude / kSecond;
  const unsigned long long hours = seconds / 3600;
  const unsigned long long minutes = seconds / 60 % 60;
  std::string text = sign;
  if (hours > 0) text += fmt::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) text += fmt::to_string(minutes) + "m";
  return text + fmt::to_string(seconds % 60) + fraction(magnitude % kSecond, 9) + "s";
}

std::string formatHex(std::uint64_t value, int digits) { return fmt::format("{:0{}x}", value, digits); }

std::string formatPointer(const void* pointer) { return fmt::format("{}", pointer); }

std::string hexDump(std::string_view bytes) {
  std::string dump;
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    if (line != 0) dump += '\n';
    dump += fmt::format("{:08x}  ", line);
    std::string shown;
    for (std::size_t i = 0; i < 16; ++i) {
      if (line + i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[line + i]);
        dump += fmt::format("{:02x} ", byte);
        shown += byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
      } else {
        dump += "   ";
      }
      if (i == 7) dump += ' ';
    }
    dump += " |" + shown + "|";
  }
  return dump;
}

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(mangled);
}

Value ptrToString(const Ref& ref) { return ref.render(ref.target); }

}  // namespace trel
