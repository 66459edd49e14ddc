#pragma once
// A process that has no descriptor left to open, for the code that must recover from it.

#include <sys/resource.h>

#include <vector>

namespace zc::test {

// Lowers the process's descriptor limit to what is open now and `spare` more, and opens
// descriptors until none is left; release() (or the end of its scope) closes them and restores
// the limit.
class DescriptorsOut {
 public:
  explicit DescriptorsOut(int spare = 32);
  ~DescriptorsOut();
  DescriptorsOut(const DescriptorsOut&) = delete;
  DescriptorsOut& operator=(const DescriptorsOut&) = delete;

  // Whether the last open failed for want of descriptors.
  bool out() const { return out_; }
  void release();

 private:
  rlimit limit_{};
  bool lowered_ = false;
  bool out_ = false;
  std::vector<int> taken_;
};

}  // namespace zc::test
