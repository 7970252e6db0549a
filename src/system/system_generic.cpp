// The parts of the byte-string implementation that every platform shares.
#include "system/system_generic.h"

namespace System_generic {

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes of 128 and up stay positive for the range test and the digits below.
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        if (c < 32 || c >= 127) {
          out += '\\';
          // Padded to three digits, so that a digit following in the text cannot be taken for part
          // of the number: byte 7 gives \007 and byte 233 gives \233.
          out += static_cast<char>('0' + c / 100);
          out += static_cast<char>('0' + c / 10 % 10);
          out += static_cast<char>('0' + c % 10);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string fspathToDebugString(const System::fspath& p) { return escaped(p); }

}  // namespace System_generic
