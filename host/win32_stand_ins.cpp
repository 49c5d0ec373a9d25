/*
 * Provides host functions to use in place of two Windows DLL functions, and a lookup that finds
 * them by name. The larger one formats text: it walks the format once, parses each conversion into
 * a Conversion, draws the argument it needs, and sends the result through a BoundedOutput that
 * cuts it at the limit. The lookup hands out untyped addresses, so whoever calls one must use the
 * matching signature and the cdecl convention.
 */
#include "win32_stand_ins.h"

#include "call_gate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace host {
namespace {

// One conversion as written in the format: %[flags][width][.precision][size]type.
struct Conversion {
  bool left_align = false;
  bool zero_pad = false;
  bool alternate = false;  // '#': 0x before hexadecimal
  size_t width = 0;
  // Kept apart from zero because the two differ: "%.0s" prints nothing, while "%s" prints the
  // whole text.
  std::optional<size_t> precision;
  // Only 'h' changes the result, by narrowing the argument to 16 bits; 'l' is accepted and the
  // argument is read as 32 bits all the same.
  char size = 0;  // 'h', 'l' or 0
  char type = 0;
};

// Collects the output, dropping what does not fit in front of the NUL.
class BoundedOutput {
 public:
  explicit BoundedOutput(char* buffer) : buffer_(buffer) {}

  void put(char c) {
    // Holds back one place, so finish() can write the NUL even after the output was cut. The
    // buffer's size is not known here: it must have room for the text and its NUL, up to
    // wsprintf_limit bytes.
    if (count_ < wsprintf_limit - 1) buffer_[count_++] = c;
  }
  void put(std::string_view text) {
    for (char c : text) put(c);
  }
  void repeat(char c, size_t times) {
    for (size_t i = 0; i < times; ++i) put(c);
  }
  int finish() {
    buffer_[count_] = '\0';
    // Counts the characters kept, without the NUL and without those dropped.
    return static_cast<int>(count_);
  }

 private:
  char* buffer_;
  size_t count_ = 0;
};

size_t read_number(const char*& format) {
  size_t number = 0;
  for (; std::isdigit(static_cast<unsigned char>(*format)); ++format) {
    // Capping at each digit keeps a long run of them from overflowing, and a larger width would be
    // cut by the output limit anyway. With no digits the result is 0, so "%.d" has precision 0.
    number = std::min<size_t>(number * 10 + (*format - '0'), wsprintf_limit);
  }
  return number;
}

// Reads the conversion after its '%'; leaves `format` past its type character.
Conversion read_conversion(const char*& format) {
  Conversion conversion;
  // Takes flags in any order and number. In "%-08d" the minus and the 0 are flags, and the 8 ends
  // the loop to start the width.
  for (;; ++format) {
    if (*format == '-') {
      conversion.left_align = true;
    } else if (*format == '0') {
      conversion.zero_pad = true;
    } else if (*format == '#') {
      conversion.alternate = true;
    } else {
      break;
    }
  }
  conversion.width = read_number(format);
  if (*format == '.') {
    ++format;
    conversion.precision = read_number(format);
  }
  if (*format == 'l' || *format == 'h') conversion.size = *format++;
  conversion.type = *format;
  // A format that ends inside a conversion leaves the pointer on the NUL, so the caller's loop
  // stops there instead of running past it.
  if (*format != '\0') ++format;
  return conversion;
}

std::string digits_of(uint32_t magnitude, unsigned base, bool upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  // Division yields the lowest digit first, hence the insertion at the front. Testing at the end
  // of the loop gives zero its one digit.
  do {
    text.insert(text.begin(), digits[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  return text;
}

// Sign or 0x prefix, then zeros up to the precision or (with '0') the width, then
// the digits, padded with spaces to the width on the side the flags say.
void put_number(BoundedOutput& out, const Conversion& conversion, std::string_view prefix, std::string digits) {
  if (conversion.precision && digits.size() < *conversion.precision) {
    digits.insert(0, *conversion.precision - digits.size(), '0');
  }
  size_t length = prefix.size() + digits.size();
  // A precision or left alignment turns zero filling off. For "%05d" and -42 the sign and digits
  // take 3 places, two zeros go in front of the digits, and the output is -0042.
  if (conversion.zero_pad && !conversion.left_align && !conversion.precision && length < conversion.width) {
    digits.insert(0, conversion.width - length, '0');
    length = conversion.width;
  }
  const size_t padding = conversion.width > length ? conversion.width - length : 0;
  if (!conversion.left_align) out.repeat(' ', padding);
  out.put(prefix);
  out.put(digits);
  if (conversion.left_align) out.repeat(' ', padding);
}

void put_text(BoundedOutput& out, const Conversion& conversion, std::string_view text) {
  // The precision is a maximum here, where for numbers it is a minimum of digits.
  if (conversion.precision) text = text.substr(0, *conversion.precision);
  const size_t padding = conversion.width > text.size() ? conversion.width - text.size() : 0;
  // The '0' flag fills text with zeros too, but only on the left: "%05s" turns abc into 00abc.
  const char fill = conversion.zero_pad ? '0' : ' ';
  if (!conversion.left_align) out.repeat(fill, padding);
  out.put(text);
  if (conversion.left_align) out.repeat(' ', padding);
}

void put_signed(BoundedOutput& out, const Conversion& conversion, int32_t value) {
  // Keeps the low 16 bits as a signed number, so 70000 prints as 4464.
  if (conversion.size == 'h') value = static_cast<int16_t>(value);
  // Negating in unsigned arithmetic keeps INT32_MIN's magnitude.
  const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  put_number(out, conversion, value < 0 ? "-" : "", digits_of(magnitude, 10, false));
}

void put_unsigned(BoundedOutput& out, const Conversion& conversion, uint32_t value) {
  if (conversion.size == 'h') value = static_cast<uint16_t>(value);
  const bool hexadecimal = conversion.type == 'x' || conversion.type == 'X';
  const bool upper_case = conversion.type == 'X';
  // Zero gets no prefix even with '#'.
  std::string_view prefix = conversion.alternate && hexadecimal && value != 0 ? (upper_case ? "0X" : "0x") : "";
  put_number(out, conversion, prefix, digits_of(value, hexadecimal ? 16 : 10, upper_case));
}

// The list comes by reference so that what one conversion takes stays taken for the next. Each
// type must match the argument passed, since nothing in the list tells what it holds.
void put_conversion(BoundedOutput& out, const Conversion& conversion, va_list& arguments) {
  switch (conversion.type) {
    case 'd':
    case 'i':
      put_signed(out, conversion, va_arg(arguments, int32_t));
      break;
    case 'u':
    case 'x':
    case 'X':
      put_unsigned(out, conversion, va_arg(arguments, uint32_t));
      break;
    case 'c': {
      // A char passed through "..." is promoted to int, so it has to be read as one.
      const char c = static_cast<char>(va_arg(arguments, int));
      // The explicit length of 1 lets a NUL character through to the output, where it counts like
      // any other.
      put_text(out, conversion, std::string_view(&c, 1));
      break;
    }
    case 's': {
      const char* text = va_arg(arguments, const char*);
      // The text is measured up to its NUL before a precision cuts it, so it must be terminated
      // even when only a part is printed.
      put_text(out, conversion, text != nullptr ? text : "(null)");
      break;
    }
    case '\0':
      break;
    default:  // "%%" and anything unknown: the character itself
      // Takes no argument and ignores flags and width, so "%5%" prints a single percent sign.
      out.put(conversion.type);
      break;
  }
}

int format_wsprintf(char* buffer, const char* format, va_list arguments) {
  BoundedOutput out(buffer);
  va_list remaining;  // a copy that the conversions can consume one by one
  // On some platforms va_list is an array type, which a parameter turns into a pointer; only a
  // local copy can then be passed on as va_list&.
  va_copy(remaining, arguments);
  while (*format != '\0') {
    if (*format != '%') {
      out.put(*format++);
      continue;
    }
    ++format;
    put_conversion(out, read_conversion(format), remaining);
  }
  va_end(remaining);
  return out.finish();
}

}  // namespace

double __attribute__((cdecl)) cos_stand_in(double angle) {
  // A named object, so the scope lasts until the function returns, with the calculation inside it.
  HostCodeScope host_code;
  return std::cos(angle);
}

int __attribute__((cdecl)) wsprintf_stand_in(char* buffer, const char* format, ...) {
  HostCodeScope host_code;
  va_list arguments;
  va_start(arguments, format);
  const int written = format_wsprintf(buffer, format, arguments);
  va_end(arguments);
  return written;
}

// Returns nothing for a pair that is not in the table.
std::optional<void*> stand_in(std::string_view dll, std::string_view function) {
  struct StandIn {
    std::string_view dll;
    std::string_view function;
    void* address;
  };
  const StandIn stand_ins[] = {
      {"msvcrt.dll", "cos", reinterpret_cast<void*>(&cos_stand_in)},
      {"user32.dll", "wsprintfA", reinterpret_cast<void*>(&wsprintf_stand_in)},
  };
  // The casts matter because tolower is undefined for negative char values.
  auto same_letters = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  for (const StandIn& candidate : stand_ins) {
    // DLL names match in any case but function names only exactly: USER32.DLL with wsprintfA is
    // found, with WSPRINTFA it is not.
    if (std::ranges::equal(candidate.dll, dll, same_letters) && candidate.function == function) {
      return candidate.address;
    }
  }
  return std::nullopt;
}

}  // namespace host
