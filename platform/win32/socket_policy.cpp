#include "platform/socket_policy.h"

namespace pm::platform {

const bool kListenersReuseAddress = false;

}  // namespace pm::platform
