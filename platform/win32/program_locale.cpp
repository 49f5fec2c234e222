#include "platform/program_locale.h"

#include <clocale>

namespace pm::platform {

void SetProgramLocale() { std::setlocale(LC_ALL, ""); }

}  // namespace pm::platform
