#include "win32_stand_ins.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "call_gate.h"
#include "number_text.h"

namespace host {
namespace {

// A format is read up to this many bytes: its output is cut at wsprintf_limit anyway.
constexpr size_t longest_format = 16 * wsprintf_limit;

// One conversion as written in the format: %[flags][width][.precision][size]type.
struct Conversion {
  bool left_align = false;
  bool zero_pad = false;
  bool alternate = false;  // '#': 0x before hexadecimal
  size_t width = 0;
  std::optional<size_t> precision;
  char size = 0;  // 'h', 'l' or 0
  char type = 0;
};

// Module code hands the stand-ins addresses. What lies there is copied through a
// pipe, so that an address the module may not read or write is an error the
// system call reports (EFAULT) rather than a fault in the host's code.
class CheckedCopy {
 public:
  static constexpr size_t page_size = 4096;

  CheckedCopy() {
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
  }
  // Copies `size` bytes (at most a page); false when either side cannot be used.
  bool copy(void* to, const void* from, size_t size) {
    if (pipe_[0] < 0 || size > page_size) return false;
    if (size == 0) return true;
    const bool copied = write(pipe_[1], from, size) == static_cast<ssize_t>(size) &&
                        read(pipe_[0], to, size) == static_cast<ssize_t>(size);
    if (!copied) drain();
    return copied;
  }

 private:
  void drain() {
    char scrap[page_size];
    while (read(pipe_[0], scrap, sizeof scrap) > 0) {
    }
  }
  int pipe_[2];
};

CheckedCopy& checked_copy() {
  static CheckedCopy copier;
  return copier;
}

// What a stand-in cannot do with an address the module gave it; it refuses.
struct UnusableAddress {
  std::string what;  // "its format at 0x00000010 cannot be read"
};

std::string address_text(const void* address) { return hex(reinterpret_cast<uintptr_t>(address), 8); }

// A NUL-terminated text in module memory, read up to `limit` bytes. One checked
// byte proves a page readable; the rest of that page is read in place, no further
// than the NUL (reading on to the page's end would overrun the text).
std::string read_module_text(const char* text, size_t limit, const char* what) {
  std::string result;
  for (const char* at = text; result.size() < limit;) {
    char first = 0;
    if (!checked_copy().copy(&first, at, 1))
      throw UnusableAddress{std::string(what) + " at " + address_text(text) + " cannot be read"};
    const auto address = reinterpret_cast<uintptr_t>(at);
    const size_t readable = std::min(CheckedCopy::page_size - address % CheckedCopy::page_size, limit - result.size());
    const size_t length = strnlen(at, readable);
    result.append(at, length);
    if (length < readable) break;
    at += readable;
  }
  return result;
}

// The variable arguments after the format, 32-bit words on the module's stack.
class ModuleArguments {
 public:
  explicit ModuleArguments(const char* first) : next_(first) {}
  uint32_t next_word() {
    uint32_t word = 0;
    if (!checked_copy().copy(&word, next_, sizeof word))
      throw UnusableAddress{"its arguments at " + address_text(next_) + " cannot be read"};
    next_ += sizeof word;
    return word;
  }

 private:
  const char* next_;
};

// Collects the output, dropping what does not fit in front of the NUL.
class BoundedOutput {
 public:
  void put(char c) {
    if (text_.size() < wsprintf_limit - 1) text_ += c;
  }
  void put(std::string_view text) {
    for (char c : text) put(c);
  }
  void repeat(char c, size_t times) {
    for (size_t i = 0; i < times; ++i) put(c);
  }
  // Writes the text and its NUL to the module's buffer; the number of characters.
  int finish(char* buffer) const {
    if (!checked_copy().copy(buffer, text_.c_str(), text_.size() + 1))
      throw UnusableAddress{"its buffer at " + address_text(buffer) + " cannot take " +
                            std::to_string(text_.size() + 1) + " bytes"};
    return static_cast<int>(text_.size());
  }

 private:
  std::string text_;
};

size_t read_number(const char*& format) {
  size_t number = 0;
  for (; std::isdigit(static_cast<unsigned char>(*format)); ++format) {
    number = std::min<size_t>(number * 10 + (*format - '0'), wsprintf_limit);
  }
  return number;
}

// Reads the conversion after its '%'; leaves `format` past its type character.
Conversion read_conversion(const char*& format) {
  Conversion conversion;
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
  if (*format != '\0') ++format;
  return conversion;
}

std::string digits_of(uint32_t magnitude, unsigned base, bool upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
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
  if (conversion.precision) text = text.substr(0, *conversion.precision);
  const size_t padding = conversion.width > text.size() ? conversion.width - text.size() : 0;
  const char fill = conversion.zero_pad ? '0' : ' ';
  if (!conversion.left_align) out.repeat(fill, padding);
  out.put(text);
  if (conversion.left_align) out.repeat(' ', padding);
}

void put_signed(BoundedOutput& out, const Conversion& conversion, int32_t value) {
  if (conversion.size == 'h') value = static_cast<int16_t>(value);
  // Negating in unsigned arithmetic keeps INT32_MIN's magnitude.
  const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  put_number(out, conversion, value < 0 ? "-" : "", digits_of(magnitude, 10, false));
}

void put_unsigned(BoundedOutput& out, const Conversion& conversion, uint32_t value) {
  if (conversion.size == 'h') value = static_cast<uint16_t>(value);
  const bool hexadecimal = conversion.type == 'x' || conversion.type == 'X';
  const bool upper_case = conversion.type == 'X';
  std::string_view prefix = conversion.alternate && hexadecimal && value != 0 ? (upper_case ? "0X" : "0x") : "";
  put_number(out, conversion, prefix, digits_of(value, hexadecimal ? 16 : 10, upper_case));
}

void put_conversion(BoundedOutput& out, const Conversion& conversion, ModuleArguments& arguments) {
  switch (conversion.type) {
    case 'd':
    case 'i':
      put_signed(out, conversion, static_cast<int32_t>(arguments.next_word()));
      break;
    case 'u':
    case 'x':
    case 'X':
      put_unsigned(out, conversion, arguments.next_word());
      break;
    case 'c': {
      const char c = static_cast<char>(arguments.next_word());
      put_text(out, conversion, std::string_view(&c, 1));
      break;
    }
    case 's': {
      const auto* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(arguments.next_word()));
      put_text(out, conversion, text != nullptr ? read_module_text(text, wsprintf_limit, "a text it names") : "(null)");
      break;
    }
    case '\0':
      break;
    default:  // "%%" and anything unknown: the character itself
      out.put(conversion.type);
      break;
  }
}

int format_wsprintf(char* buffer, const char* module_format, ModuleArguments& arguments) {
  const std::string format_text = read_module_text(module_format, longest_format, "its format");
  const char* format = format_text.c_str();
  BoundedOutput out;
  while (*format != '\0') {
    if (*format != '%') {
      out.put(*format++);
      continue;
    }
    ++format;
    put_conversion(out, read_conversion(format), arguments);
  }
  return out.finish(buffer);
}

}  // namespace

double __attribute__((cdecl)) cos_stand_in(double angle) {
  HostCodeScope host_code;
  return std::cos(angle);
}

int __attribute__((cdecl)) wsprintf_stand_in(char* buffer, const char* format, ...) {
  HostCodeScope host_code;
  va_list arguments;
  va_start(arguments, format);
  // On this host va_list is the address of the first variable argument.
  ModuleArguments module_arguments(reinterpret_cast<const char*>(arguments));
  va_end(arguments);
  try {
    return format_wsprintf(buffer, format, module_arguments);
  } catch (const UnusableAddress& unusable) {
    // Windows' wsprintfA would fault in USER32: the module's fault, not the host's.
    refuse_for_module("wsprintfA", unusable.what);
    return 0;
  }
}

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
  auto same_letters = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  for (const StandIn& candidate : stand_ins) {
    if (std::ranges::equal(candidate.dll, dll, same_letters) && candidate.function == function) {
      return candidate.address;
    }
  }
  return std::nullopt;
}

}  // namespace host
