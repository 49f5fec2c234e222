// Which processes belong to one object namespace: the environment variable
// PM_OBJECT_NAMESPACE, which also keeps the named shared-memory blocks of
// one test run apart from another's (shared_memory.h). Processes started
// with the same non-empty value belong together; those without it (or with
// it empty) belong together too, in no namespace.
//
// POSIX: the namespace of another process is read from its environment
// (/proc/PID/environ; another account's process cannot be read). Windows,
// where no process reads another's environment: every process that calls
// MarkNamespaceMember() holds a named mutex whose name carries the namespace
// and its process id, and one that says it has a namespace, for as long as
// it runs.
#pragma once

#include <cstdint>
#include <string>

namespace pm::platform {

// PM_OBJECT_NAMESPACE of this process as it is now; empty when unset.
std::string ObjectNamespace();

// Makes this process known as a member of its namespace for as long as it
// runs (Windows: the named mutex; POSIX: nothing, the environment tells).
// Does nothing without a namespace; calling it again is harmless.
void MarkNamespaceMember();

// True when the process `pid` runs as a member of the namespace `space`, or
// of none when `space` is empty. When it cannot be told: false for a
// namespace, true for none (so that without namespaces every process counts,
// as on a machine where nobody sets one).
bool ProcessInNamespace(uint32_t pid, const std::string& space);

}  // namespace pm::platform
