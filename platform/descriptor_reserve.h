// A descriptor held back for the moment the process has none left. A
// server that cannot accept for lack of descriptors gives it up, accepts
// one waiting client, answers and closes it, and takes it back, so that its
// queue of waiting clients keeps moving instead of stalling until
// descriptors come free (and then handing them to whoever waited longest).
#pragma once

namespace pm::platform {

class DescriptorReserve {
 public:
  // Takes the reserve; a process already out of descriptors goes without.
  DescriptorReserve();
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Gives the descriptor up; false when none was held (or the system has no
  // per-process table of descriptors to run out of).
  bool Release();
  // Takes it again after Release().
  void Retake();

  // Whether an error code of accept() means that the process or the system
  // has no descriptor left.
  static bool IsOutOfDescriptors(int error_code);

 private:
  int held_ = -1;
};

}  // namespace pm::platform
