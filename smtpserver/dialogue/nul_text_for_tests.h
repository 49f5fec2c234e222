// Test texts with NUL bytes, written readably: "~" stands for a NUL byte.
#pragma once

#include <string>

namespace pm::smtp {

inline std::string WithNul(std::string text) {
  for (char& c : text)
    if (c == '~') c = '\0';
  return text;
}

}  // namespace pm::smtp
