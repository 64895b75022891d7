#pragma once
// Tests run as root, for whom a file of mode 000 is still readable: this drops
// the calling thread's file-access override (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH) for a scope, so that such a file is really unreadable,
// as it is for a user. Threads started within the scope inherit the drop.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pell::testing {

class WithoutFileAccessOverride {
 public:
  // `ownerToo`: also the override of file ownership (CAP_FOWNER), so that a
  // file in a sticky folder that another user owns cannot be removed.
  explicit WithoutFileAccessOverride(bool ownerToo = false) {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;  // this thread
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (ownerToo) dropped[0].effective &= ~(1u << CAP_FOWNER);
    active_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~WithoutFileAccessOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  // Whether the override was dropped (false where it could not be).
  bool active() const { return active_; }
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace pell::testing
