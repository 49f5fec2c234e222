#include "platform/socket_policy.h"

namespace pm::platform {

const bool kListenersReuseAddress = true;

}  // namespace pm::platform
