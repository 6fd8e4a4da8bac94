#pragma once
// %q-style quoting for logs and error texts.
#include <string>
#include <string_view>

namespace taskwren::text {

// s in double quotes. Printable characters (IsPrint), CJK included, stay as
// they are; " and \ get a backslash; \a \b \f \n \r \t \v use their short
// escapes; other controls below U+0020 and U+007F become \xHH; other
// non-printable characters \uHHHH or \UHHHHHHHH (lower-case hex); each
// invalid byte becomes \xHH.
std::string Quote(std::string_view s);
// Quote(s) appended to out.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace taskwren::text
