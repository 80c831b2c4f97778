#pragma once
// Whether two texts pass for one another to a reader (defined in text.cpp, beside the other ICU text
// helpers).

#include <string>
#include <string_view>

namespace tovalin::utils {

// What a reader sees of `text`, for telling whether two texts pass for one another: the characters
// that show nothing (a soft hyphen, the zero-width joiners) removed, then every character replaced by
// the one it is made to look like (Unicode's confusable skeleton: a Cyrillic "і" is "i", the hyphen
// U+2010 is "-", a full-width letter its ASCII one). Not for display: the result is only compared.
std::string confusable_skeleton(std::string_view text);

}  // namespace tovalin::utils
