/*
 * Words an errno value for error messages, an unknown one as "errno N".
 */
#include "platform/sys_error.h"

#include <cctype>
#include <cstring>

std::string sysErrorText(int err) {
  std::string text = ::strerrordesc_np(err) ? ::strerrordesc_np(err) : ("errno " + std::to_string(err));
  // Text starting with two capitals, such as an acronym, keeps them.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1]))))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
